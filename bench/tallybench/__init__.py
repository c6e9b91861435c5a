"""tallybench: the benchmark that bench/run.py runs, one module for each of its parts."""
