# Sources and tests of the frames, run loop, tasks, streams and bridges.
