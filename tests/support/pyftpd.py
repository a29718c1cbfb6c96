# Starts python3-pyftpdlib as "python3 -m pyftpdlib" would, with one fault of its
# active mode mended.
#
# After a PORT connection is made, the server hands the connector's socket to the
# data channel but keeps the connector. At the next PORT or PASV, or when the
# session ends, it closes that connector, which takes the descriptor number it
# cached off the server's poll set. By then the data channel has long closed that
# descriptor, and the number often belongs to a connection accepted since: that
# connection silently leaves the poll set, so the server never reads from it again
# (a new session gets its 220 and its USER is never answered, a transfer never
# ends, a PORT times out with 421). With several sessions at once it happens in
# most runs. Forgetting the connector once it has handed its socket on keeps
# every other behaviour of the server as it is.
import sys

import pyftpdlib.handlers as handlers

_on_dtp_connection = handlers.FTPHandler._on_dtp_connection


def _forget_connector(self):
    self._dtp_connector = None
    return _on_dtp_connection(self)


handlers.FTPHandler._on_dtp_connection = _forget_connector

from pyftpdlib.__main__ import main  # noqa: E402

sys.argv[0] = "pyftpdlib"
main()
