"""corvantis: constants, quarks and the CKM matrix of the corvantis model."""
