#!/usr/bin/env python3
"""A TCP relay on loopback that puts a distance between its clients and one server.

    delay_proxy.py UPSTREAM-PORT PORT-FILE [ONE-WAY-MS]

Listens on a free port of 127.0.0.1 (written to PORT-FILE once it accepts) and relays every
connection to 127.0.0.1:UPSTREAM-PORT byte for byte, so TLS passes through untouched. Every piece
of data is held ONE-WAY-MS (default 25) in each direction, and a new connection's first bytes
reach the server one round trip later still, as the TCP handshake would cost them. There is no
bandwidth limit: only the distance is simulated. Runs until killed.
"""
import asyncio
import os
import sys

READ_SIZE = 1 << 16
HELD_READS = 256  # up to 16 MiB held per direction before the sender is slowed down


async def carry(reader, writer, one_way, held_until):
    """Relays reader to writer, each piece arriving one_way seconds (and no sooner than
    held_until + one_way) after it was read; EOF is passed on the same way."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue(HELD_READS)

    async def receive():
        while True:
            data = await reader.read(READ_SIZE)
            await queue.put((max(loop.time(), held_until) + one_way, data))
            if not data:
                return

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    await asyncio.gather(receive(), deliver())


async def relay(client_reader, client_writer, upstream_port, one_way):
    loop = asyncio.get_running_loop()
    accepted = loop.time()
    server_writer = None
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
        directions = [
            # The client saw its connection open at once; a real one would have waited a round trip.
            asyncio.create_task(carry(client_reader, server_writer, one_way, accepted + 2 * one_way)),
            asyncio.create_task(carry(server_reader, client_writer, one_way, accepted)),
        ]
        done, pending = await asyncio.wait(directions, return_when=asyncio.FIRST_EXCEPTION)
        # A reset on either side ends both directions, as it would end the real connection.
        for task in pending:
            task.cancel()
        for task in done:
            task.exception()  # seen, so asyncio does not report it
    except OSError:
        pass
    finally:
        for writer in (client_writer, server_writer):
            if writer is not None:
                writer.close()


async def main():
    upstream_port, port_file = int(sys.argv[1]), sys.argv[2]
    one_way = (float(sys.argv[3]) if len(sys.argv) > 3 else 25.0) / 1000
    server = await asyncio.start_server(
        lambda r, w: relay(r, w, upstream_port, one_way), "127.0.0.1", 0, backlog=1024)
    port = server.sockets[0].getsockname()[1]
    with open(port_file + ".tmp", "w") as f:
        f.write(f"{port}\n")
    os.replace(port_file + ".tmp", port_file)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
