import socket, struct, sys, time
count, burst, rate, start = (int(x) for x in sys.argv[1:5])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
payload = bytearray(100)
pause = burst / rate if rate > 0 else 0
next_time = time.monotonic()
for n in range(count):
    struct.pack_into("!I", payload, 0, start + n)
    s.sendto(payload, ("10.20.2.2", 9999))
    if pause and (n + 1) % burst == 0:
        next_time += pause
        delay = next_time - time.monotonic()
        if delay > 0:
            time.sleep(delay)
