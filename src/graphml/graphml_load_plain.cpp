// The native GraphML reader's scanner for plain documents: the ones this module writes and the
// plain GraphML other tools write (an XML declaration, comments, one default namespace and the
// schema-location attribute on the root, elements without prefixes). It fills the same records
// with the same bytes as the expat scanner (graphml_load_scan.cpp), several times faster, since
// it knows no more of XML than these documents use.
//
// It accepts a document only when it is sure expat reads it the same way: well-formed as expat
// checks it, UTF-8 the interpreter's decoder takes, characters XML 1.0 allows. Anything else
// (a DOCTYPE, CDATA, processing instructions, prefixed elements, other encodings, entities
// beyond the predefined ones, any doubt) makes feed() or finish() refuse, and the caller then
// reads the document again from its start through expat, which decides.
//
// Pieces come in as read; the scanner keeps the unfinished tail of one piece (everything from
// the last '<' on, or an open comment) and scans it with the next. A token before the last '<'
// is complete or not well-formed, since only a comment can hold a '<'; that byte also stops every
// loop inside a tag, so tags are scanned without bounds checks.
//
// For the compact graph the runs of nodes and edges inside a graph element are also read on
// several threads (ForeignPieces below): cut before a node or edge start, each piece scanned into
// records of its own from the state the run starts in, the records added in document order. A
// piece that does not read as whole tokens back to that state (a cut inside a comment, a piece
// that leaves the graph element, anything the scanner refuses) is read again on this thread,
// which then decides; so what is accepted, and the records, are one thread's.
#include "graphml/graphml_foreign.hpp"
#include "graphml/graphml_load.hpp"
#include "graphml/graphml_plain_attrs.hpp"
#include "graphml/graphml_plain_lex.hpp"
#include "thread_pool.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace tarnis::py::graphml {
namespace {

using namespace plain;

// The scanner proper, handing its events to a record filler (Sink): the loader's, or the reader of
// other tools' documents' through ForeignSink below. Its refusals are the same for both.
template <class Sink>
class PlainScanner {
  public:
    using Pieces = typename Sink::Pieces;

    // `pieces`: reads runs of nodes and edges on other threads too (null: this thread alone).
    explicit PlainScanner(Sink &fill, Pieces *pieces = nullptr) : fill_(fill), pieces_(pieces) {}

    // The scanner of a piece of a run that `at` stands at the start of: its open elements and
    // namespace, and the depth a piece may not end below.
    PlainScanner(Sink &fill, const PlainScanner &at)
        : fill_(fill), started_(true), in_ns_(at.in_ns_), default_ns_(at.default_ns_), names_(at.names_),
          name_starts_(at.name_starts_), floor_(at.name_starts_.size()) {}

    // Scans [begin, end), a piece of another scanner's text that ends before a '<': whether it
    // reads as whole tokens, without refusal, and ends at the depth it started at, never below.
    bool scan_piece(const char *begin, const char *end) {
        try {
            return scan_range(begin, end, end) == end && !failed_ && name_starts_.size() == floor_;
        } catch (...) {
            return false;
        }
    }

    bool feed(const char *data, size_t size) {
        if (failed_) return false;
        try {
            const size_t carried = buf_.size();
            buf_.insert(buf_.end(), data, data + size);
            const char *base = buf_.data();
            // The last '<': in the new piece, or else the one the carried bytes hold, whose place
            // is known, so that a long text is not searched again with every piece.
            const void *found = size ? memrchr(base + carried, '<', size) : nullptr;
            const size_t last = found ? static_cast<size_t>(static_cast<const char *>(found) - base) : carried_lt_;
            if (last == kNone) return true;  // no token can end yet
            const size_t used = scan(last);
            if (failed_) return false;
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(used));
            consumed_ += used;
            carried_lt_ = last >= used ? last - used : kNone;
        } catch (...) {
            failed_ = true;  // memory or the records' limits: expat's route decides
        }
        return !failed_;
    }

    bool finish() {
        if (failed_) return false;
        try {
            const size_t end = buf_.size();
            buf_.push_back('<');  // stops every loop at the end
            finishing_ = true;
            if (scan(end) != end) failed_ = true;
            if constexpr (Sink::kSplits)
                if (pieces_ && !failed_) pieces_->flush();
        } catch (...) {
            failed_ = true;
        }
        if (!root_done_ || !names_.empty()) failed_ = true;
        try {
            if (!failed_) fill_.finish();
        } catch (...) {
            failed_ = true;
        }
        buf_.clear();
        buf_.shrink_to_fit();
        return !failed_;
    }

  private:
    // Scans the buffer's tokens that start before `limit` (a '<' or the end sentinel); returns
    // where the unscanned rest starts. Sets failed_ to refuse the document.
    size_t scan(size_t limit) {
        const char *const base = buf_.data();
        return static_cast<size_t>(scan_range(base, base + limit, base + buf_.size()) - base);
    }

    // Scans the tokens of [p, buf_end) that start before lim; returns where the rest starts.
    const char *scan_range(const char *p, const char *lim, const char *buf_end) {
        while (p < lim) {
            if constexpr (Sink::kSplits) {
                if (pieces_) {
                    if (*p == '<' && offset(p) >= retry_at_ && fill_.between_graph_children()) {
                        const auto [to, alone] = pieces_->run(*this, p, lim);
                        p = to;
                        if (alone) {
                            retry_at_ = offset(alone);  // this thread reads through it
                        } else if (p < lim && !finishing_) {
                            break;  // the rest waits for more text
                        } else {
                            retry_at_ = offset(lim);
                            if (p == lim) break;
                        }
                    }
                    pieces_->flush();  // what the threads read is added before this thread reads on
                }
            }
            const char *next;
            if (*p != '<') {
                next = text(p);
            } else if (p[1] == '/') {
                next = end_tag(p);
            } else if (p[1] == '!') {
                if (!(p[2] == '-' && p + 3 < buf_end && p[3] == '-')) return refuse();  // DOCTYPE, CDATA
                next = comment(p, buf_end);
                if (next == p) break;  // its end is in a later piece
            } else if (p[1] == '?') {
                next = declaration(p);
            } else {
                next = start_tag(p);
            }
            if (!next) return refuse();
            started_ = true;
            p = next;
        }
        return p;
    }

    const char *refuse() {
        failed_ = true;
        return buf_.data();
    }

    // Where p stands in the whole document (p in buf_).
    uint64_t offset(const char *p) const { return consumed_ + static_cast<uint64_t>(p - buf_.data()); }

    // ---- tokens: each returns the end of the token, or null to refuse ----

    // Character data up to the next '<'.
    const char *text(const char *p) {
        if (names_.empty()) {
            // Before and after the root: white space only.
            while (cls(p) & kSpace) ++p;
            return *p == '<' ? p : nullptr;
        }
        const char *start = p;
        bool plain = true;
        for (;;) {
            while (!(cls(p) & kTextStop)) ++p;
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c == '<') break;
            if (c == ']') {
                if (p[1] == ']' && p[2] == '>') return nullptr;
                ++p;
            } else if (c == '&') {
                if (!(p = reference(p, nullptr))) return nullptr;
                plain = false;
            } else if (c == '\r') {
                ++p;
                plain = false;
            } else if (c >= 0x80) {
                const size_t n = utf8_char(p);
                if (!n) return nullptr;
                p += n;
            } else {
                return nullptr;  // a control character
            }
        }
        if (fill_.collecting()) {
            if (plain) {
                fill_.text(start, static_cast<size_t>(p - start));
            } else {
                scratch_.clear();
                for (const char *q = start; q < p;) {
                    if (*q == '&') {
                        q = reference(q, &scratch_);
                    } else if (*q == '\r') {
                        scratch_ += '\n';
                        q += q[1] == '\n' ? 2 : 1;
                    } else {
                        scratch_ += *q++;
                    }
                }
                fill_.text(scratch_.data(), scratch_.size());
            }
        }
        return p;
    }

    const char *start_tag(const char *p) {
        if (root_done_) return nullptr;  // a second root
        const char *name_start = p + 1;
        const char *q = name(name_start);
        if (!q || *q == ':') return nullptr;  // prefixed elements are expat's
        const std::string_view tag_name(name_start, static_cast<size_t>(q - name_start));
        attrs_.clear();
        bool empty = false;
        for (;;) {
            const char *after = spaces(q);
            if (*after == '>') {
                q = after + 1;
                break;
            }
            if (*after == '/') {
                if (after[1] != '>') return nullptr;
                q = after + 2;
                empty = true;
                break;
            }
            if (after == q || attrs_.full()) return nullptr;
            q = attrs_.parse(after);
            if (!q) return nullptr;
        }
        const bool root = names_.empty();
        if (!attrs_.check(root, &default_ns_, &in_ns_)) return nullptr;
        const Tag tag = element_tag(tag_name);
        if (!empty) push(tag_name);
        fill_.start(tag, attrs_);
        if (empty) fill_.end();
        if (root) root_done_ = empty;
        return q;
    }

    // Elements are unprefixed: GraphML's when the root declared its namespace the default.
    // The reader of other tools' documents also takes elements in no namespace (Sink::kBare).
    Tag element_tag(std::string_view local) const {
        if (Sink::kBare && !in_ns_) return local_tag(local);
        return in_ns_ && default_ns_ == kGraphmlNs ? local_tag(local) : Tag::Other;
    }

    void push(std::string_view tag_name) {
        name_starts_.push_back(names_.size());
        names_.append(tag_name);
    }

    const char *end_tag(const char *p) {
        if (name_starts_.size() <= floor_) return nullptr;  // a piece may not end what it did not start
        const char *start = p + 2;
        const char *q = name(start);
        if (!q) return nullptr;
        const size_t open = name_starts_.back();
        if (std::string_view(start, static_cast<size_t>(q - start)) != std::string_view(names_).substr(open))
            return nullptr;
        q = spaces(q);
        if (*q != '>') return nullptr;
        names_.resize(open);
        name_starts_.pop_back();
        fill_.end();
        if (names_.empty()) root_done_ = true;
        return q + 1;
    }

    // "<!--" ... "-->" without "--" inside; p itself when the end is not in the buffer yet.
    const char *comment(const char *p, const char *buf_end) {
        const char *q = p + 4;
        for (;;) {
            while (q < buf_end && *q != '-') {
                const unsigned char c = static_cast<unsigned char>(*q);
                if (c >= 0x80) {
                    // A character cut at the buffer's end waits for the rest.
                    if (buf_end - q < 4 && !utf8_char_fits(q, buf_end)) return p;
                    const size_t n = utf8_char(q);
                    if (!n) return nullptr;
                    q += n;
                } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                    return nullptr;
                } else {
                    ++q;
                }
            }
            if (buf_end - q < 3) return p;
            if (q[1] == '-') return q[2] == '>' ? q + 3 : nullptr;
            ++q;
        }
    }

    // Whether the bytes of the UTF-8 sequence at q all lie before buf_end.
    static bool utf8_char_fits(const char *q, const char *buf_end) {
        const unsigned char c = static_cast<unsigned char>(*q);
        const ptrdiff_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        return buf_end - q >= need;
    }

    // Whether the bytes at p start with `lit` (which holds no '<'), compared byte by byte, so
    // that the '<' ending the scanned range stops a mismatch.
    static bool starts(const char *p, std::string_view lit) {
        for (size_t i = 0; i < lit.size(); ++i)
            if (p[i] != lit[i]) return false;
        return true;
    }

    // The XML declaration, at the very start only: version 1.0, optionally encoding UTF-8.
    const char *declaration(const char *p) {
        if (started_ || !starts(p + 1, "?xml") || !(cls(p + 5) & kSpace)) return nullptr;
        const char *q = spaces(p + 5);
        auto pseudo = [&](std::string_view key, std::string_view *value) -> bool {
            if (!starts(q, key)) return false;
            q = spaces(q + key.size());
            if (*q != '=') return false;
            q = spaces(q + 1);
            const char quote = *q;
            if (quote != '"' && quote != '\'') return false;
            const char *v = ++q;
            while (*q != quote && (cls(q) & (kNameChar | kNameStart))) ++q;
            if (*q != quote) return false;
            *value = std::string_view(v, static_cast<size_t>(q - v));
            ++q;
            return true;
        };
        std::string_view version, encoding;
        if (!pseudo("version", &version) || version != "1.0") return nullptr;
        const char *after = spaces(q);
        if (after != q && *after == 'e') {
            q = after;
            if (!pseudo("encoding", &encoding) || encoding.size() != 5) return nullptr;
            for (size_t i = 0; i < 5; ++i)
                if ((encoding[i] | (i < 3 ? 0x20 : 0)) != "utf-8"[i]) return nullptr;
            after = spaces(q);
        }
        if (after[0] != '?' || after[1] != '>') return nullptr;
        return after + 2;
    }

    static constexpr size_t kNone = SIZE_MAX;

    Sink &fill_;
    Pieces *pieces_ = nullptr;
    uint64_t consumed_ = 0;  // bytes of the document scanned and dropped from buf_
    uint64_t retry_at_ = 0;  // no run is read in pieces before this offset
    bool finishing_ = false;
    std::vector<char> buf_;
    size_t carried_lt_ = kNone;  // where the last '<' of the carried bytes is
    bool failed_ = false;
    bool started_ = false;    // a token has been read: no XML declaration any more
    bool root_done_ = false;  // the root element has ended
    bool in_ns_ = false;      // the root declared a default namespace, default_ns_
    std::string default_ns_;
    std::string names_;               // the open elements' names, one after another
    std::vector<size_t> name_starts_;   // where each open element's name starts in names_
    size_t floor_ = 0;                  // a piece's scanner: the open elements it starts inside
    TagAttrs attrs_;
    std::string scratch_;
};

struct NoPieces {};

// The loader's filler as a sink: GraphML elements only in GraphML's namespace.
struct LoadSink {
    static constexpr bool kBare = false;
    static constexpr bool kSplits = false;
    using Pieces = NoPieces;
    RecordFiller &f;
    bool collecting() const { return f.collecting(); }
    template <class Attrs>
    void start(Tag tag, const Attrs &atts) { f.start(tag, atts); }
    void end() { f.end(); }
    void text(const char *s, size_t n) { f.text(s, n); }
    void finish() { f.finish(); }
};

class PlainParser final : public LoadParser {
  public:
    bool feed(const char *data, size_t size) override { return scan_.feed(data, size); }
    bool finish() override { return scan_.finish(); }

  private:
    LoadSink sink_{fill_};
    PlainScanner<LoadSink> scan_{sink_};
};

// The foreign filler as a sink. This scanner counts no lines: every element stands on line 1,
// and a builder that needs a line to say where (an error's, a hyperedge's) reads the document
// again through expat.
class ForeignPieces;

struct ForeignSink {
    static constexpr bool kBare = true;
    static constexpr bool kSplits = true;
    using Pieces = ForeignPieces;
    ForeignFiller &f;
    bool collecting() const { return f.collecting(); }
    bool between_graph_children() const { return f.between_graph_children(); }
    template <class Attrs>
    void start(Tag tag, const Attrs &atts) { f.start(tag, atts, 1); }
    void end() { f.end(); }
    void text(const char *s, size_t n) { f.text(s, n); }
    void finish() {}
};

// 256 KiB: a piece is scanned in about a millisecond, and holds few enough names that adding its
// records to the document's costs a small part of scanning it. Tests set it small.
std::atomic<size_t> g_piece_bytes{size_t{256} << 10};
std::atomic<uint64_t> g_whole{0}, g_again{0};

// Reads runs of nodes and edges of a graph element on the threads of a pool, for the scanner that
// stands at a run's start, and adds the pieces' records to its filler's in document order.
//
// A piece goes through three steps, each batch of pieces one step behind the one before, so that
// a pool's run does the parallel work of three batches: read (scanned into records of its own);
// looked up (its names found in the document's table, which no thread changes meanwhile); placed
// (on the scanner's thread: its names new to the document entered in the order the piece met
// them, room made for its records at the end of the document's) and then copied into that room.
class ForeignPieces {
  public:
    using Scanner = PlainScanner<ForeignSink>;

    ForeignPieces(ForeignFiller &into, common::ThreadPool *pool, int threads)
        : into_(into), pool_(pool), threads_(threads), piece_bytes_(g_piece_bytes.load()) {}

    struct Outcome {
        const char *to;     // the pieces up to here are read (added now or by flush())
        const char *alone;  // null, or: this thread reads from `to` up to here itself
    };

    // Cuts [p, lim) (p a token start between the children of a graph element, lim a '<') into
    // pieces that end before a node or edge start and reads them, as far as they read whole.
    // The rest after the last cut is left to the caller.
    Outcome run(const Scanner &at, const char *p, const char *lim) {
        const size_t batch = static_cast<size_t>(threads_) * 2;
        const char *q = p;
        bool cut_any = false;
        for (;;) {
            while (ready_.size() < batch && static_cast<size_t>(lim - q) > piece_bytes_) {
                const char *c = next_start(q + piece_bytes_, lim);
                if (!c) break;
                std::unique_ptr<Piece> piece = take();
                piece->begin = q;
                piece->end = c;
                ready_.push_back(std::move(piece));
                q = c;
            }
            if (ready_.empty()) break;
            cut_any = true;
            step(at);
            // The pieces read whole up to the first that is not go on; that one and the rest are
            // read again on this thread, from where it starts to where it ends.
            size_t whole = 0;
            while (whole < ready_.size() && ready_[whole]->whole) ++whole;
            g_whole.fetch_add(whole, std::memory_order_relaxed);
            for (size_t i = 0; i < whole; ++i) looking_.push_back(std::move(ready_[i]));
            if (whole < ready_.size()) {
                g_again.fetch_add(1, std::memory_order_relaxed);
                const Outcome out{ready_[whole]->begin, ready_[whole]->end};
                for (size_t i = whole; i < ready_.size(); ++i) spare_.push_back(std::move(ready_[i]));
                ready_.clear();
                return out;
            }
            ready_.clear();
        }
        // A long run without a node or edge start to cut at: read on this thread.
        if (!cut_any && static_cast<size_t>(lim - p) >= 4 * piece_bytes_) return {p, lim};
        return {q, nullptr};
    }

    // Adds every piece read and not yet added; before the scanner reads a token itself.
    void flush() {
        if (looking_.empty() && placed_.empty()) return;
        place();  // after the ones placed before: the room follows theirs
        parallel(static_cast<int64_t>(placed_.size()), [&](int64_t t) { copy(*placed_[static_cast<size_t>(t)]); });
        recycle(placed_);
    }

  private:
    struct Piece {
        const char *begin = nullptr, *end = nullptr;
        ForeignFiller fill;
        bool whole = false;
        bool looked_up = false;
        std::vector<uint32_t> number;  // its names' ids in the document's table (kAbsent: not found)
        size_t owner_at = 0, data_at = 0, text_at = 0;  // its room in the document's records
    };

    std::unique_ptr<Piece> take() {
        if (spare_.empty()) return std::make_unique<Piece>();
        std::unique_ptr<Piece> piece = std::move(spare_.back());
        spare_.pop_back();
        return piece;
    }

    void recycle(std::vector<std::unique_ptr<Piece>> &pieces) {
        for (auto &piece : pieces) spare_.push_back(std::move(piece));
        pieces.clear();
    }

    template <class Task>
    void parallel(int64_t tasks, Task &&task) {
        if (pool_ && threads_ > 1) {
            pool_->run(threads_, tasks, task);
        } else {
            for (int64_t t = 0; t < tasks; ++t) task(t);
        }
    }

    // The first node or edge start tag at or after `from` and before `lim`, or null. A '<' in a
    // comment may be taken for one: the piece it ends then does not read whole.
    static const char *next_start(const char *from, const char *lim) {
        for (const char *c = from; c < lim; ++c) {
            c = static_cast<const char *>(std::memchr(c, '<', static_cast<size_t>(lim - c)));
            if (!c || lim - c < 6) return nullptr;
            const bool named = (c[1] == 'e' && c[2] == 'd' && c[3] == 'g' && c[4] == 'e') ||
                               (c[1] == 'n' && c[2] == 'o' && c[3] == 'd' && c[4] == 'e');
            if (named && ((cls(c + 5) & kSpace) || c[5] == '/' || c[5] == '>')) return c;
        }
        return nullptr;
    }

    // One run of the pool: the pieces placed are copied, the names of those read before are
    // looked up, ready_ is read. Then those looked up are placed.
    void step(const Scanner &at) {
        const auto copying = static_cast<int64_t>(placed_.size());
        const auto looking = static_cast<int64_t>(looking_.size());
        parallel(copying + looking + static_cast<int64_t>(ready_.size()), [&](int64_t t) {
            if (t < copying) {
                copy(*placed_[static_cast<size_t>(t)]);
            } else if (t < copying + looking) {
                look_up(*looking_[static_cast<size_t>(t - copying)]);
            } else {
                read(at, *ready_[static_cast<size_t>(t - copying - looking)]);
            }
        });
        recycle(placed_);
        place();
    }

    static void read(const Scanner &at, Piece &piece) {
        piece.whole = false;
        piece.looked_up = false;
        try {
            piece.fill = ForeignFiller();
            piece.fill.enter_graph();
            ForeignSink sink{piece.fill};
            Scanner scanner(sink, at);
            // Keys and graphs change what the document's filler holds beyond its lists.
            piece.whole = scanner.scan_piece(piece.begin, piece.end) && piece.fill.r.keys.empty() &&
                          piece.fill.r.graphs == 0 && piece.fill.between_graph_children();
        } catch (...) {
            // Read again on the scanner's thread, which decides.
        }
    }

    void look_up(Piece &piece) const {
        const NameTable &names = into_.r.names;
        const NameTable &own = piece.fill.r.names;
        const uint32_t n = own.size();
        try {
            piece.number.resize(n);
        } catch (...) {
            return;  // placing enters every name itself
        }
        // A few lookups ahead are started early, so that their waits for memory overlap: most of
        // a piece's names are met in the document's table at random places.
        constexpr uint32_t kAhead = 16;
        uint64_t hashes[kAhead];
        for (uint32_t i = 0; i < std::min(n, kAhead); ++i) {
            const std::string_view name = own.at(i);
            hashes[i] = names.prefetch(name.data(), name.size());
        }
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t h = hashes[i % kAhead];
            if (i + kAhead < n) {
                const std::string_view ahead = own.at(i + kAhead);
                hashes[i % kAhead] = names.prefetch(ahead.data(), ahead.size());
            }
            const std::string_view name = own.at(i);
            piece.number[i] = names.find(name.data(), name.size(), h);
        }
        piece.looked_up = true;
    }

    // Places looking_ (on the scanner's thread, in document order), as the document's filler
    // would have filled them: a name found stays where it was found, the others are entered in
    // the order the piece met them (a name new in two pieces by the first); the pieces' nodes,
    // edges, data and texts get room after the ones before, to be copied into.
    void place() {
        ForeignRecords &r = into_.r;
        size_t owners = r.owners.size(), data = r.data.size(), text = r.text.size();
        for (auto &p : looking_) {
            Piece &piece = *p;
            ForeignRecords &s = piece.fill.r;
            const uint32_t n = s.names.size();
            if (!piece.looked_up) piece.number.assign(n, kAbsent);
            for (uint32_t i = 0; i < n; ++i) {
                if (piece.number[i] != kAbsent) continue;
                const std::string_view name = s.names.at(i);
                const uint32_t id = r.names.intern(name.data(), name.size());
                if (id == kAbsent) throw std::length_error("too many names");
                piece.number[i] = id;
            }
            if (s.owners.size() > kAbsent - owners || s.data.size() > kAbsent - data)
                throw std::length_error("document too large");
            piece.owner_at = owners;
            piece.data_at = data;
            piece.text_at = text;
            owners += s.owners.size();
            data += s.data.size();
            text += s.text.size();
            if (!r.hyperedge_line) r.hyperedge_line = s.hyperedge_line;
            placed_.push_back(std::move(p));
        }
        looking_.clear();
        r.owners.resize(owners);
        r.data.resize(data);
        r.text.resize(text);
    }

    // Copies a placed piece's records into its room, its names renumbered; then lets them go.
    void copy(Piece &piece) const {
        ForeignRecords &r = into_.r;
        const ForeignRecords &s = piece.fill.r;
        const uint32_t *number = piece.number.data();
        const auto renumber = [number](uint32_t id) { return id == kAbsent ? kAbsent : number[id]; };
        ForeignOwner *owner = r.owners.data() + piece.owner_at;
        for (const ForeignOwner &o : s.owners)
            *owner++ = {renumber(o.a), renumber(o.b), renumber(o.directed), o.line, o.edge};
        const auto owner_base = static_cast<uint32_t>(piece.owner_at);
        ForeignDatum *datum = r.data.data() + piece.data_at;
        for (const ForeignDatum &d : s.data)
            *datum++ = {d.owner + owner_base, renumber(d.key), d.text_len, d.text_off + piece.text_at};
        if (!s.text.empty()) std::memcpy(r.text.data() + piece.text_at, s.text.data(), s.text.size());
        piece.fill = ForeignFiller();  // its memory back now
    }

    ForeignFiller &into_;
    common::ThreadPool *pool_;
    int threads_;
    size_t piece_bytes_;
    // Pieces cut and to read; read and to look up; placed and to copy; done, for reuse.
    std::vector<std::unique_ptr<Piece>> ready_, looking_, placed_, spare_;
};

class PlainForeign final : public PlainForeignScanner {
  public:
    PlainForeign(common::ThreadPool *pool, int threads)
        : pieces_(pool && threads > 1 ? std::make_unique<ForeignPieces>(fill, pool, threads) : nullptr),
          scan_(sink_, pieces_.get()) {}
    bool feed(const char *data, size_t size) override { return scan_.feed(data, size); }
    bool finish() override { return scan_.finish(); }

  private:
    ForeignSink sink_{fill};
    std::unique_ptr<ForeignPieces> pieces_;
    PlainScanner<ForeignSink> scan_;
};

}  // namespace

std::unique_ptr<PlainForeignScanner> make_plain_foreign_scanner(common::ThreadPool *pool, int threads) {
    try {
        return std::make_unique<PlainForeign>(pool, threads);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

size_t set_plain_piece_bytes(size_t bytes) { return g_piece_bytes.exchange(std::max<size_t>(bytes, 1)); }

PlainPieceCounts plain_piece_counts() { return {g_whole.load(), g_again.load()}; }

std::unique_ptr<LoadParser> make_plain_load_parser() {
    try {
        return std::make_unique<PlainParser>();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

}  // namespace tarnis::py::graphml
