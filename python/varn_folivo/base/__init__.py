"""Fixed values and enumerations shared by the whole package."""
