"""`python3 -m tavrel ARGS...`: the tavrel command line, with its exit status."""

import sys

from tavrel._tavrel import run_cli


def main():
    return run_cli(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
