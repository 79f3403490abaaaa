/*
 * Turns the drive and sample events of a 1-Wire line into numbered falling edges of the master and
 * into transactions, each opened by a reset. A slot is classed by its low time when the master
 * lets go, and becomes a read slot if a sample follows soon after. A callback can be hung on one
 * edge, which is how a fault strikes at a chosen place. The transactions are then grouped into
 * measurements by their command byte and status polls. start() clears both the log and the
 * trigger, so trigger_at() has to come after it.
 */
#include "edge_log.h"

#include "onewire/protocol.h"

namespace kestrel::reliability {

const char *to_string(EdgeKind k) {
    switch (k) {
        case EdgeKind::Reset:
            return "reset";
        case EdgeKind::Read:
            return "read slot";
        case EdgeKind::Write0:
            return "write-0 slot";
        case EdgeKind::Write1:
            return "write-1 slot";
        case EdgeKind::Open:
            break;
    }
    return "edge";
}

// The callback holds this object's address, so the log must stay where it was built while
// subscribed.
EdgeLog::EdgeLog(sim::OneWireLine &line) : line_(line) {
    subscription_ = line_.subscribe([this](const sim::LineEvent &e) { event(e); });
}

// Ends the subscription while the members that event() uses still exist.
EdgeLog::~EdgeLog() {
    subscription_.reset();
}

void EdgeLog::start(bool record) {
    active_ = true;
    record_ = record;
    count_ = 0;
    transactions_ = 0;
    edges_.clear();
    txs_.clear();
    trigger_ = SIZE_MAX;
    fn_ = nullptr;
}

// k counts from 0 at the last start(). The callback fires once; an edge already passed does not
// come again, so a k below the current count never fires.
void EdgeLog::trigger_at(std::size_t k, std::function<void(sim::Nanos)> fn) {
    trigger_ = k;
    fn_ = std::move(fn);
}

void EdgeLog::event(const sim::LineEvent &e) {
    if (!active_) return;
    if (e.kind == sim::LineEvent::Kind::Sample) {
        // The master samples a read slot a few microseconds after it let go.
        if (e.t - fell_ < 20 * sim::kUs && !read_slot_) {
            read_slot_ = true;
            if (!txs_.empty()) {
                EdgeTransaction &tx = txs_.back();
                // Only the first read slot has to be taken back, because event() stops counting
                // writes once reads is above 0. After 80 written bits this slot made 81; writes
                // returns to 80, and the extra bit is dropped if it was kept.
                if (tx.reads == 0) {
                    tx.writes--;  // counted as a write-1 at the release
                    if (tx.written.size() > tx.writes) tx.written.pop_back();
                }
                tx.reads++;
                // Length of the run of 1s at the end: samples 0, 1, 1 give 2, and a following 0
                // makes it 0.
                tx.ones_at_end = e.level ? tx.ones_at_end + 1 : 0;
                if (tx.sampled.size() < EdgeTransaction::kKeptBits) tx.sampled.push_back(e.level);
            }
            if (record_ && !edges_.empty() && edges_.back().t == fell_) edges_.back().kind = EdgeKind::Read;
        }
        return;
    }
    if (e.kind != sim::LineEvent::Kind::Drive || e.who != sim::kMasterId) return;
    if (e.drive == sim::PinDrive::Low && !master_low_) {
        master_low_ = true;
        fell_ = e.t;
        read_slot_ = false;
        const std::size_t k = count_++;
        if (record_) edges_.push_back(Edge{e.t, EdgeKind::Open, transactions_});
        if (k == trigger_ && fn_) {
            // Moved out and cleared before the call, so the callback may set a new trigger without
            // it being wiped afterwards.
            auto fn = std::move(fn_);
            fn_ = nullptr;
            fn(e.t);
        }
    } else if (e.drive != sim::PinDrive::Low && master_low_) {
        master_low_ = false;
        const sim::Nanos low = e.t - fell_;
        EdgeKind kind = EdgeKind::Write1;
        // A low of 500 us is a reset, 60 us a write-0, and 6 us a write-1 until a sample makes it
        // a read.
        if (low >= 480 * sim::kUs) {
            kind = EdgeKind::Reset;
            transactions_++;
            EdgeTransaction tx;
            tx.start = fell_;
            txs_.push_back(std::move(tx));
        } else if (low >= 15 * sim::kUs) {
            kind = EdgeKind::Write0;
        }
        if (kind != EdgeKind::Reset && !txs_.empty() && txs_.back().reads == 0) {
            EdgeTransaction &tx = txs_.back();
            tx.writes++;
            if (tx.written.size() < EdgeTransaction::kKeptBits)
                tx.written.push_back(kind == EdgeKind::Write1);
        }
        if (record_ && !edges_.empty() && edges_.back().t == fell_) {
            edges_.back().kind = kind;
            // The edge was recorded at its fall with the number of the transaction before; only
            // the release shows that it opens a new one.
            if (kind == EdgeKind::Reset) edges_.back().transaction = transactions_;
        }
    }
}

// Keeps the last transaction because event() may still be adding slots to it.
void EdgeLog::trim_transactions() {
    if (txs_.size() > 1) txs_.erase(txs_.begin(), txs_.end() - 1);
}

namespace {

// Bits come lowest first: 0,0,1,0,0,0,1,0 gives 0x44. An incomplete byte gives nullopt.
std::optional<std::uint8_t> byte_of(const std::vector<bool> &bits, std::size_t i) {
    if (bits.size() < (i + 1) * 8) return std::nullopt;
    std::uint8_t v = 0;
    for (unsigned b = 0; b < 8; b++) v = std::uint8_t(v | (bits[i * 8 + b] ? 1u << b : 0u));
    return v;
}

}  // namespace

std::optional<std::uint8_t> EdgeTransaction::written_byte(std::size_t i) const {
    return byte_of(written, i);
}

std::optional<std::uint8_t> EdgeTransaction::read_byte(std::size_t i) const {
    return byte_of(sampled, i);
}

std::optional<sim::RomCode> EdgeTransaction::matched() const {
    // Byte 8 being complete means 72 bits were kept, so the dereferences of bytes 1 to 8 below are
    // valid.
    if (written_byte(0) != sim::ow::kMatchRom || !written_byte(8)) return std::nullopt;
    sim::RomCode code{};
    for (std::size_t i = 0; i < 8; i++) code[i] = *written_byte(i + 1);
    return code;
}

bool EdgeTransaction::read_power_on_scratchpad() const {
    // 72 slots are the nine scratchpad bytes; kKeptBits must not fall below that, or read_byte()
    // would be empty here.
    if (reads != 72) return false;
    std::uint8_t pad[9];
    for (std::size_t i = 0; i < 9; i++) pad[i] = *read_byte(i);
    // A CRC run over the data and its own CRC byte gives 0. The bytes 0x50, 0x05 are 0x0550 = 1360
    // sixteenths, 85.00 C.
    return sim::crc8(pad, 9) == 0 && pad[0] == 0x50 && pad[1] == 0x05;
}

bool EdgeTransaction::starts_conversion() const {
    // The command byte decides, not the read slots: polls of a part that left the bus in one of them
    // may end after exactly as many slots as a scratchpad has.
    const std::optional<std::uint8_t> command = written_byte(9);
    // 80 bits are the ROM command, eight code bytes and the function command, which is byte 9.
    return writes >= 80 && (!command || *command == sim::ow::kConvertT);
}

// Transactions must be fed in bus order, as each is judged by the one before. Convert, read,
// convert, empty reset gives 0, 0, 1, 1; a further empty reset opens measurement 2. Traffic that
// belongs to no measurement gives -1.
int MeasurementCounter::feed(const EdgeTransaction &tx, bool *begins) {
    int out;
    bool began = false;
    if (tx.starts_conversion()) {  // conversion started, status polls
        ++n_;
        began = true;
        out = n_;
        // Done is a run of 1s; a lone 1 or a last 0 was a wait that failed, so no read is to come.
        after_convert_ = tx.ones_at_end >= 2;
    } else if (tx.writes == 0 && tx.reads == 0) {
        // the read found nobody, or the conversion did
        if (!after_convert_) {
            ++n_;
            began = true;
        }
        out = n_;
        after_convert_ = false;
    } else {
        out = after_convert_ ? n_ : -1;  // the scratchpad of the measurement begun
        after_convert_ = false;
    }
    if (begins) *begins = began;
    return out;
}

std::vector<int> measurement_of(const std::vector<EdgeTransaction> &txs) {
    std::vector<int> out;
    MeasurementCounter counter;
    for (const EdgeTransaction &tx : txs) out.push_back(counter.feed(tx));
    return out;
}

std::vector<sim::Nanos> measurements(const std::vector<EdgeTransaction> &txs) {
    std::vector<sim::Nanos> out;
    const std::vector<int> of = measurement_of(txs);
    for (std::size_t i = 0; i < txs.size(); i++) {
        // Numbers rise by one, so the first transaction with the next number opens that
        // measurement: 0, 0, 1, -1, 2 picks entries 0, 2 and 4.
        if (of[i] >= 0 && std::size_t(of[i]) == out.size()) out.push_back(txs[i].start);
    }
    return out;
}

void mark_polls(std::vector<Edge> &edges_) {
    std::size_t i = 0;
    while (i < edges_.size()) {
        std::size_t j = i + 1;
        while (j < edges_.size() && edges_[j].kind != EdgeKind::Reset) j++;
        // edges_[i..j): one transaction (from a reset, or the start)
        std::size_t writes = 0, reads = 0;
        unsigned command = 0;  // the tenth byte written, bit 0 first
        for (std::size_t k = i; k < j; k++) {
            if (edges_[k].kind == EdgeKind::Read) {
                reads++;
            } else if (edges_[k].kind == EdgeKind::Write0 || edges_[k].kind == EdgeKind::Write1) {
                // Bits 72 to 79 form the command: for 0x44 the write-1 slots fall at writes 74 and
                // 78.
                if (reads == 0 && writes >= 72 && writes < 80 && edges_[k].kind == EdgeKind::Write1)
                    command |= 1u << (writes - 72);
                if (reads == 0) writes++;
            }
        }
        // The command tells polls from a scratchpad, not the read slots' count (polls may number 72).
        if (writes == 80 && reads != 0 && command != sim::ow::kReadScratchpad) {
            for (std::size_t k = i; k < j; k++) {
                if (edges_[k].kind == EdgeKind::Read) edges_[k].poll = true;
            }
        }
        i = j;
    }
}

}  // namespace kestrel::reliability
