"""The recipe store and the helpers that format its results."""
