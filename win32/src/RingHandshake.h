// The records by which two ends of a connected stream socket agree on a SharedRing. The end
// that makes the ring sends an offer: a 16-byte record with the two capacities, carrying the
// memfd and the four eventfds of the wake-ups as SCM_RIGHTS on the same bytes, and the other
// end answers with an 8-byte record. An offer is taken only from bytes that carry exactly those
// five descriptors, so a peer that merely sends the same bytes (a plain program) is never taken
// for one, and its bytes stay in the stream.
#pragma once

#include <cstdint>

#include "SharedRing.h"

namespace standin {

enum class OfferOutcome {
    kTaken,    // the ring is mapped
    kNotYet,   // nothing has come yet
    kNoOffer,  // the first bytes are no offer; nothing was consumed
    kRefused,  // an offer came and was consumed, but its region was refused
    kEnded,    // the peer has gone
};

struct ReceivedOffer {
    OfferOutcome outcome = OfferOutcome::kNotYet;
    RingRefusal refusal = RingRefusal::kNone;
};

// Sends the offer of `ring`, which this end made with `toPeer` and `fromPeer` bytes. False
// with errno when the socket takes it not whole.
bool SendRingOffer(int socket, const SharedRing& ring, uint32_t toPeer, uint32_t fromPeer);

// Takes an offer that starts the stream of `socket`, without waiting, and maps its ring into
// `ring` (which must not be mapped yet).
ReceivedOffer ReceiveRingOffer(int socket, SharedRing& ring);

// The answer: kNone takes the offer, any other refusal declines it.
bool SendRingAnswer(int socket, RingRefusal refusal);
// The answer that starts the stream, without waiting: kNotYet, kEnded, kNoOffer for bytes that
// are no answer (nothing consumed), or kTaken / kRefused with the peer's refusal.
ReceivedOffer ReceiveRingAnswer(int socket);

}  // namespace standin
