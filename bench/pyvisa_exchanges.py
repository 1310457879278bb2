"""pyvisa-py's side of the USBTMC round-trip benchmark: the same query
exchanges as the console's, timed inside one process.

    instrument-sim --device -- python3 pyvisa_exchanges.py EXCHANGES QUERY [SETUP COMMAND]

A setup command that is a query has its reply read before the timing.
Prints the mean time of one exchange in microseconds.
"""
import sys
import time

import pyvisa


def main(exchanges, query, setup=None):
    manager = pyvisa.ResourceManager("@py")
    instrument = manager.open_resource(manager.list_resources()[0])
    if setup:
        instrument.write_raw(setup.encode())
        if "?" in setup:
            instrument.read_raw()
    start = time.perf_counter()
    for _ in range(exchanges):
        instrument.write_raw(query.encode())
        instrument.read_raw()
    elapsed = time.perf_counter() - start
    print("%.1f" % (elapsed / exchanges * 1e6))
    instrument.close()


if __name__ == "__main__":
    main(int(sys.argv[1]), *sys.argv[2:])
