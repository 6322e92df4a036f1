"""A one-purpose HTTP peer for the download tests, bound to 127.0.0.1 on a port of the
system's choice (printed as "PORT n"). For each connection it reads the request head, prints
its lines prefixed with "> ", then acts by MODE with the bytes of REPLY_FILE:
  reply   send the bytes, close
  stall   send the bytes, then keep the connection open and silent
  silent  send nothing, keep the connection open
  endless send the bytes, then bytes without end as fast as the peer takes them
  drip    send the bytes, then one byte every 50 ms without end
It ends by itself after 60 seconds."""
import socket
import sys
import threading
import time

mode, reply_file = sys.argv[1], sys.argv[2]
reply = open(reply_file, "rb").read() if reply_file != "-" else b""
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(8)
print("PORT", listener.getsockname()[1], flush=True)


def serve(conn):
    head = b""
    conn.settimeout(10)
    try:
        while b"\r\n\r\n" not in head and b"\n\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                break
            head += chunk
        for line in head.decode("latin-1").splitlines():
            if line:
                print(">", line, flush=True)
        if mode != "silent":
            conn.sendall(reply)
        if mode == "reply":
            conn.close()
        elif mode == "endless":
            piece = b"x" * 65536
            while True:
                conn.sendall(piece)
        elif mode == "drip":
            while True:
                conn.sendall(b"x")
                time.sleep(0.05)
        else:
            time.sleep(60)
    except OSError:
        pass


threading.Timer(60, lambda: __import__("os")._exit(0)).start()
while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
