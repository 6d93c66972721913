// The other process of the shared ring's tests: it takes the ring that the test offers on
// descriptor 3 and then, as its argument says, echoes every message back (echo), takes the
// ring and waits for ever without reading (hold), or scribbles on the indices it reads (garble).
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "RingFraming.h"
#include "RingHandshake.h"
#include "RingWait.h"
#include "SharedRing.h"

using namespace standin;

namespace {

constexpr int kSocket = 3;

bool TakeOffer(SharedRing& ring) {
    for (;;) {
        pollfd entry{kSocket, POLLIN, 0};
        if (poll(&entry, 1, 20000) != 1) return false;
        const ReceivedOffer offer = ReceiveRingOffer(kSocket, ring);
        if (offer.outcome == OfferOutcome::kNotYet) continue;
        SendRingAnswer(kSocket, offer.refusal);
        return offer.outcome == OfferOutcome::kTaken;
    }
}

int Echo(SharedRing& ring) {
    RingReader reader(true);
    RingWriter writer(true);
    RingSpin readSpin, writeSpin;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        DWORD done = 0;
        DWORD result = ERROR_IO_PENDING;
        const auto ready = [&] {
            result = reader.Read(ring.In(), buffer.data(), static_cast<DWORD>(buffer.size()), done,
                                 true, false);
            // A message larger than the ring: the writer may be waiting for the room just made.
            WakeProducer(ring.In());
            return result != ERROR_IO_PENDING;
        };
        const RingWaitEnd end = WaitForRing(readSpin, ring.In(), ready, kSocket, -1);
        if (end != RingWaitEnd::kReady || result != ERROR_SUCCESS) return 0;
        DWORD sent = 0;
        const auto written = [&] {
            return writer.Write(ring.Out(), buffer.data(), done, sent) != ERROR_IO_PENDING;
        };
        for (;;) {
            const bool finished = written();
            WakeConsumer(ring.Out());
            if (finished) break;
            if (WaitForRing(
                    writeSpin, ring.Out(), [&] { return ring.Out().Room() > 0; }, kSocket, -1) !=
                RingWaitEnd::kReady) {
                return 0;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    SharedRing ring;
    if (!TakeOffer(ring)) return 3;
    if (strcmp(argv[1], "echo") == 0) return Echo(ring);
    if (strcmp(argv[1], "hold") == 0) {
        std::printf("holding\n");
        std::fflush(stdout);
        for (;;) pause();
    }
    if (strcmp(argv[1], "garble") == 0) {
        // Publishes a head two rings ahead of anything written, then waits for the end.
        RingProducer& out = ring.Out();
        std::atomic_ref<uint64_t>(out.Shared()->head)
            .store(uint64_t{1} << 40, std::memory_order_release);
        WakeConsumer(out);
        char byte;
        while (read(kSocket, &byte, 1) > 0) {
        }
        return 0;
    }
    return 2;
}
