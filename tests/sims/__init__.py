"""Small simulators for tests, served in-process or by `kavrel-sim sims.<module>:<Class>`."""
