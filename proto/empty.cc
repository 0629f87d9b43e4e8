// Placeholder until the .proto files exist.
