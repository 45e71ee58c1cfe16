"""Greedy uploaders and an oversized head against one server over loopback RNS; figures only.

1. Slow reader: one client POSTs --upload-mib MiB (512) as fast as the link goes to a handler
   that reads 4 KiB every 50 ms until the client has sent everything, and then the rest at full
   speed; the handler answers the size and SHA-256 of what it got, which the client checks.
   Prints the server's RSS at rest, at its peak while the body arrives, and at the end.
2. Greedy uploaders: --uploads clients (20) at once each POST --greedy-mib MiB (128) as fast as
   their links go to a handler that reads nothing until all have sent or been cut off; the
   server holds at most --spool-total-mib MiB (its default, 2048) unread for all links together.
   Prints the highest total seen (sampled over HTTP every half second), how many uploads were
   cut off, and whether the others arrive whole once the handler reads.
3. Oversized head: one link sends a request whose one header line is --head-mib MiB (64), as
   fast as it can; meanwhile a client GETs 12 bytes on a new link every half second. Prints what
   the oversized request was answered and when, how much of it went out before the server ended
   the exchange, the server's CPU-seconds meanwhile, and the GETs' latencies.

Run from the repository:  .venv/bin/python bench/hostile.py [--quick]
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import threading
import time

from _bench_server import SMALL_ANSWER
from _rnsbench import (
    MIB,
    TRANSFER_TIMEOUT,
    BenchServer,
    bench_server,
    machine,
    open_link,
    process_cpu,
    rss_mib,
)
from rnsnet import GeneratedBody, read_all

from vostel import HttpClient
from vostel._http import ResponseIO
from vostel._link import LinkGlue
from vostel._link_receiving import SPOOL_TOTAL_LIMIT
from vostel._link_sending import LinkClosedError

SAMPLE_INTERVAL = 0.1
SPOOL_SAMPLE_INTERVAL = 0.5
GET_INTERVAL = 0.5
HEAD_ANSWER_TIMEOUT = 120.0
PIECE = 65536


class RssWatch:
    """The peak resident memory of a process, sampled on a thread of this one."""

    def __init__(self, pid: int) -> None:
        self._pid = pid
        self.peak = rss_mib(pid)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()

    def _sample(self) -> None:
        while not self._stop.wait(SAMPLE_INTERVAL):
            self.peak = max(self.peak, rss_mib(self._pid))

    def stop(self) -> float:
        self._stop.set()
        self._thread.join(5)
        return self.peak


def client_for(server: BenchServer, name: str) -> HttpClient:
    return HttpClient(server.http_hash, 80, identity_path=str(server.workdir / name))


def slow_reader(server: BenchServer, size: int) -> None:
    pid = server.process.pid
    time.sleep(0.5)  # the server at rest after its start
    at_rest = rss_mib(pid)
    watch = RssWatch(pid)
    body = GeneratedBody(size)

    async def upload() -> tuple[float, bytes]:
        async with client_for(server, "uploader") as uploader:
            began = time.perf_counter()
            response = await uploader.post("/slow-upload", body)
            sent = time.perf_counter() - began
            async with client_for(server, "releaser") as releaser:
                read_all(await releaser.post("/release", b""))
            return sent, read_all(response)

    began = time.perf_counter()
    sent, answer = asyncio.run(upload())
    elapsed = time.perf_counter() - began
    peak = watch.stop()
    after = rss_mib(pid)
    expected = f"{size} {body.digest.hexdigest()}".encode()
    print(f"\nslow reader: {size // MIB} MiB POSTed to a handler reading 4 KiB per 50 ms")
    print(f"  sent in {sent:.1f} s ({size / sent / 1e6:.2f} MB/s); all read in {elapsed:.1f} s")
    print(f"  every byte in order: {'yes' if answer == expected else 'NO: ' + repr(answer)}")
    print(
        f"  server RSS: at rest {at_rest:.1f} MiB, peak {peak:.1f} MiB "
        f"(+{peak - at_rest:.1f}), after {after:.1f} MiB"
    )


def spool_total(server: BenchServer, name: str) -> int:
    async def get() -> int:
        async with client_for(server, name) as client:
            return int(read_all(await client.get("/spool")))

    return asyncio.run(get())


def greedy_uploads(server: BenchServer, count: int, size: int, bound: int) -> None:
    answers: list[bytes | None] = [None] * count
    digests: list[str] = [""] * count
    cut: list[str] = []
    # Set once an upload's body has gone out whole, or it has failed.
    sent = [threading.Event() for _ in range(count)]

    def upload(number: int) -> None:
        async def post() -> None:
            body = GeneratedBody(size)
            async with client_for(server, f"greedy-{number}") as client:
                response = await client.post("/held-upload", body)
                sent[number].set()
                digests[number] = body.digest.hexdigest()
                answers[number] = read_all(response)

        try:
            asyncio.run(post())
        except Exception as error:  # a link the server tore down: counted below
            cut.append(repr(error))
        finally:
            sent[number].set()

    samples: list[tuple[float, int]] = []
    stop = threading.Event()

    def sample() -> None:
        number = 0
        while not stop.wait(SPOOL_SAMPLE_INTERVAL):
            number += 1
            try:
                total = spool_total(server, f"sampler-{number}")
            except Exception as error:  # one sample fewer
                print(f"  spool sample failed: {error!r}")
                continue
            samples.append((time.perf_counter() - began, total))

    began = time.perf_counter()
    sampler = threading.Thread(target=sample, daemon=True)
    uploaders = [threading.Thread(target=upload, args=(n,), daemon=True) for n in range(count)]
    sampler.start()
    for uploader in uploaders:
        uploader.start()
    deadline = time.monotonic() + TRANSFER_TIMEOUT
    for event in sent:  # every upload sent whole, or cut off
        event.wait(max(0.0, deadline - time.monotonic()))
    all_sent = time.perf_counter() - began

    async def release() -> None:
        async with client_for(server, "greedy-release") as client:
            read_all(await client.post("/release-held", b""))

    asyncio.run(release())
    for uploader in uploaders:
        uploader.join(TRANSFER_TIMEOUT)
    stop.set()
    sampler.join(TRANSFER_TIMEOUT)
    after = spool_total(server, "sampler-after")
    whole = sum(answer == f"{size} {digests[n]}".encode() for n, answer in enumerate(answers))
    peak = max((total for _at, total in samples), default=0)
    print(
        f"\ngreedy uploaders: {count} POSTs of {size // MIB} MiB at once to a handler that "
        f"reads nothing until all are sent; bound {bound / MIB:g} MiB unread for all links"
    )
    print(
        f"  all sent or cut off after {all_sent:.1f} s; {len(cut)} cut off, {whole} answered whole"
    )
    print(
        f"  spool total: highest {peak / MIB:.1f} MiB of {len(samples)} samples "
        f"({'under' if peak <= bound else 'OVER'} the bound), {after / MIB:.1f} MiB at the end"
    )
    trail = ", ".join(
        f"{at:.0f} s {total / MIB:.0f}" for at, total in samples[:: max(1, len(samples) // 8)]
    )
    print(f"  spool total over time (MiB): {trail}")


def small_gets(server: BenchServer, stop: threading.Event, latencies: list[float]) -> None:
    async def get(client: HttpClient) -> None:
        began = time.perf_counter()
        try:
            if read_all(await client.get("/small")) == SMALL_ANSWER:
                latencies.append(time.perf_counter() - began)
        finally:
            await client.close()

    count = 0
    while not stop.wait(GET_INTERVAL):
        count += 1
        try:
            asyncio.run(get(client_for(server, f"getter-{count}")))
        except Exception as error:  # counted as a failure below
            print(f"  GET failed: {error!r}")


def oversized_head(server: BenchServer, size: int) -> None:
    pid = server.process.pid
    link = open_link(server.http_hash, ("HTTP", "80"))
    glue = LinkGlue(link)
    response = ResponseIO()
    glue.feed(response)
    writer = glue.writer()
    sent = 0

    def send_head() -> None:
        nonlocal sent
        try:
            writer.write(b"GET /small HTTP/1.1\r\nhost: bench\r\nx-big: ")
            line = b"a" * PIECE
            while sent < size:
                writer.write(line)
                sent += len(line)
            writer.write(b"\r\n\r\n")
            writer.flush()
        except LinkClosedError:
            pass  # the server has ended the exchange

    stop = threading.Event()
    latencies: list[float] = []
    getter = threading.Thread(target=small_gets, args=(server, stop, latencies), daemon=True)
    sender = threading.Thread(target=send_head, daemon=True)
    cpu_before = process_cpu(pid)
    began = time.perf_counter()
    getter.start()
    sender.start()
    response.set_head_deadline(HEAD_ANSWER_TIMEOUT)
    try:
        answer = f"{response.status} {response.reason}"
    except Exception as error:  # shown as the outcome
        answer = repr(error)
    answered = time.perf_counter() - began
    sent_then = sent
    sender.join(HEAD_ANSWER_TIMEOUT)
    sender_done = time.perf_counter() - began
    time.sleep(2)  # a few more GETs once the sender has stopped
    stop.set()
    getter.join(TRANSFER_TIMEOUT)
    cpu = process_cpu(pid) - cpu_before
    link.teardown()
    print(f"\noversized head: one header line of {size // MIB} MiB, sent as fast as it goes")
    print(f"  answered {answer} after {answered:.2f} s, {sent_then / MIB:.2f} MiB sent by then")
    print(
        f"  sender stopped after {sender_done:.2f} s with {sent / MIB:.2f} MiB sent "
        f"({'link ended by the server' if sent < size else 'all sent'})"
    )
    print(f"  server CPU meanwhile: {cpu:.2f} s over {time.perf_counter() - began:.1f} s")
    if latencies:
        print(
            f"  {len(latencies)} GETs of 12 bytes meanwhile: median "
            f"{statistics.median(latencies) * 1000:.0f} ms, highest {max(latencies) * 1000:.0f} ms"
        )
    else:
        print("  no GET answered meanwhile")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--upload-mib", type=int, default=512, help="slow reader's body (512)")
    parser.add_argument("--head-mib", type=int, default=64, help="oversized header line (64)")
    parser.add_argument("--uploads", type=int, default=20, help="greedy uploaders (20)")
    parser.add_argument("--greedy-mib", type=int, default=128, help="each one's body (128)")
    parser.add_argument(
        "--spool-total-mib",
        type=int,
        default=SPOOL_TOTAL_LIMIT // MIB,
        help=f"the server's bound on unread bytes ({SPOOL_TOTAL_LIMIT // MIB})",
    )
    parser.add_argument("--quick", action="store_true", help="tiny sizes: a smoke test")
    args = parser.parse_args()
    if args.quick:
        args.upload_mib, args.head_mib, args.greedy_mib, args.spool_total_mib = 8, 1, 1, 12
    print(f"machine: {machine()}")
    print(
        f"command: bench/hostile.py --upload-mib {args.upload_mib} --head-mib {args.head_mib} "
        f"--uploads {args.uploads} --greedy-mib {args.greedy_mib} "
        f"--spool-total-mib {args.spool_total_mib}"
    )
    options = [f"--spool-total-mib={args.spool_total_mib}"]
    with bench_server(preload=[], options=options) as server:
        slow_reader(server, args.upload_mib * MIB)
        greedy_uploads(server, args.uploads, args.greedy_mib * MIB, args.spool_total_mib * MIB)
        oversized_head(server, args.head_mib * MIB)


if __name__ == "__main__":
    main()
