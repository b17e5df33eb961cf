"""corvane: signed software licences for Python."""
