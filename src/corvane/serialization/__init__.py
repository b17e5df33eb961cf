"""corvane package."""
