"""The package's version: the one place it is written, which the build reads."""

__version__ = "0.1.0"
