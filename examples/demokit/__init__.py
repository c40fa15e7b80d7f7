"""What the demo needs beside the package: its dataset and a local stand-in of the
model services with scripted answers. The tests use the same pieces."""
