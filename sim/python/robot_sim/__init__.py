"""Python side of the simulated controller: a client of its control port."""
