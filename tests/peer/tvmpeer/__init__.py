"""Simulated servers of the remote session service, for tests of the tvmxc client.

Standard library only. Written from the protocol descriptions, sharing no code with the
client, so that a misreading cannot hide on both sides.
"""
