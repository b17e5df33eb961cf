"""Client SDK: configuration, licence file, revocation cache and licence-service sync."""
