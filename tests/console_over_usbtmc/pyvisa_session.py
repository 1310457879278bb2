"""The console's own session, run by an independent USBTMC host: pyvisa-py
(backend "@py") with pyusb for the vendor read. Run under the device harness;
prints what the instrument answered as the console's dump lines, so that the
two transcripts can be compared byte for byte.

    instrument-sim --device -- python3 pyvisa_session.py COMMAND...

Each argument is one line as a user would type it: a query (it holds a "?")
is written and its reply read; anything else is only written.
"""
import sys

import pyvisa
import usb.core

from harness import dump  # PYTHONPATH: tests/testbed

VENDOR_ID, PRODUCT_ID = 0x1209, 0x0001
VENDOR_READ = (0xC0, 9, 0, 0, 4)  # bmRequestType, bRequest, wValue, wIndex, wLength


def main(lines):
    out = sys.stdout.buffer
    device = usb.core.find(idVendor=VENDOR_ID, idProduct=PRODUCT_ID)
    out.write(dump(bytes(device.ctrl_transfer(*VENDOR_READ))))
    usb.util.dispose_resources(device)

    manager = pyvisa.ResourceManager("@py")
    resources = [name for name in manager.list_resources() if name.startswith("USB")]
    if len(resources) != 1:
        sys.exit("pyvisa-py lists %r" % (resources,))
    instrument = manager.open_resource(resources[0])
    for line in ["*IDN?", *lines]:
        instrument.write_raw(line.encode())
        if "?" in line:
            out.write(dump(instrument.read_raw()))
    instrument.close()
    manager.close()


if __name__ == "__main__":
    main(sys.argv[1:])
