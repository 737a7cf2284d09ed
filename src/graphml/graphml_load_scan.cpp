// The scanner of the native GraphML reader: the interpreter's own expat (the parser ElementTree
// uses, reached through pyexpat's C API capsule) with handlers in C++ that keep only what loading
// reads: the key declarations, and the node and edge elements with their data children. The
// builder (graphml_load_build.cpp) then makes the graph from these records.
//
// ElementTree semantics that matter here: names in a namespace compare as "{uri}local", which is
// the expat name "uri}local" with a brace in front, so expat names are compared as they come; an
// attribute without a prefix is in no namespace; an element's text is all character data between
// its start tag and its first child (comments and processing instructions do not split it), and
// None when there is none.
#include "graphml/graphml_load.hpp"

#include <charconv>
#include <climits>
#include <stdexcept>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kst::graphml {
namespace {

#define GRAPHML_NS "http://graphml.graphdrawing.org/xmlns"
constexpr std::string_view kRootName = GRAPHML_NS "}graphml";
constexpr std::string_view kKeyName = GRAPHML_NS "}key";
constexpr std::string_view kGraphName = GRAPHML_NS "}graph";
constexpr std::string_view kNodeName = GRAPHML_NS "}node";
constexpr std::string_view kEdgeName = GRAPHML_NS "}edge";
constexpr std::string_view kDataName = GRAPHML_NS "}data";
#undef GRAPHML_NS

// Strict UTF-8, as the interpreter's decoder accepts it (no overlong forms, no surrogates,
// nothing above U+10FFFF), fed in pieces.
class Utf8Check {
  public:
    bool feed(const unsigned char *p, size_t n) {
        size_t i = 0;
        while (i < n) {
            if (need_ == 0) {
                while (i + 8 <= n) {
                    uint64_t w;
                    std::memcpy(&w, p + i, 8);
                    if (w & 0x8080808080808080ULL) break;
                    i += 8;
                }
                if (i == n) break;
                const unsigned char c = p[i++];
                if (c < 0x80) continue;
                if (c < 0xC2) return false;
                if (c < 0xE0) {
                    need_ = 1;
                    lo_ = 0x80;
                    hi_ = 0xBF;
                } else if (c < 0xF0) {
                    need_ = 2;
                    lo_ = c == 0xE0 ? 0xA0 : 0x80;
                    hi_ = c == 0xED ? 0x9F : 0xBF;
                } else if (c < 0xF5) {
                    need_ = 3;
                    lo_ = c == 0xF0 ? 0x90 : 0x80;
                    hi_ = c == 0xF4 ? 0x8F : 0xBF;
                } else {
                    return false;
                }
            } else {
                const unsigned char c = p[i++];
                if (c < lo_ || c > hi_) return false;
                --need_;
                lo_ = 0x80;
                hi_ = 0xBF;
            }
        }
        return true;
    }
    bool complete() const { return need_ == 0; }

  private:
    int need_ = 0;
    unsigned char lo_ = 0x80, hi_ = 0xBF;
};

class Parser final : public LoadParser {
  public:
    explicit Parser(const PyExpat_CAPI *api) : api_(api) {}
    ~Parser() override {
        if (parser_) api_->ParserFree(parser_);
    }

    bool start() {
        // As ElementTree creates its parser: "}" between namespace and local name, and UTF-8
        // whatever the document declares, since it parses text already decoded.
        parser_ = api_->ParserCreate_MM(nullptr, nullptr, "}");
        if (!parser_) return false;
        if (api_->SetEncoding(parser_, "utf-8") != XML_STATUS_OK) return false;
        api_->SetUserData(parser_, this);
        api_->SetElementHandler(parser_, on_start, on_end);
        api_->SetCharacterDataHandler(parser_, on_text);
        api_->SetStartDoctypeDeclHandler(parser_, on_doctype);
        return true;
    }

    // Neither step runs Python code or leaves a Python error: any trouble means the standard route.
    bool feed(const char *data, size_t size) override {
        if (failed_) return false;
        try {
            if (size > static_cast<size_t>(INT_MAX) || !utf8_.feed(reinterpret_cast<const unsigned char *>(data), size) ||
                api_->Parse(parser_, data, static_cast<int>(size), 0) != XML_STATUS_OK)
                failed_ = true;
        } catch (...) {
            failed_ = true;
        }
        return !failed_;
    }

    bool finish() override {
        if (!failed_ && (!utf8_.complete() || api_->Parse(parser_, "", 0, 1) != XML_STATUS_OK)) failed_ = true;
        try {
            if (!failed_) fill_.finish();
        } catch (...) {
            failed_ = true;
        }
        api_->ParserFree(parser_);
        parser_ = nullptr;
        return !failed_;
    }

    PyObject *build() override { return build_loaded_graph(fill_.r); }

  private:
    // ---- parsing ----

    struct Attrs {
        const XML_Char **atts;
        std::optional<std::string_view> get(const char *name) const {
            if (const XML_Char *v = attr(atts, name)) return std::string_view(v);
            return std::nullopt;
        }
    };

    static bool is(const XML_Char *name, std::string_view want) {
        return std::strncmp(name, want.data(), want.size()) == 0 && name[want.size()] == '\0';
    }

    static Tag tag_of(const XML_Char *name) {
        if (is(name, kRootName)) return Tag::Root;
        if (is(name, kKeyName)) return Tag::Key;
        if (is(name, kGraphName)) return Tag::Graph;
        if (is(name, kNodeName)) return Tag::Node;
        if (is(name, kEdgeName)) return Tag::Edge;
        if (is(name, kDataName)) return Tag::Data;
        return Tag::Other;
    }

    static void XMLCALL on_start(void *user, const XML_Char *name, const XML_Char **atts) {
        auto *self = static_cast<Parser *>(user);
        try {
            self->fill_.start(tag_of(name), Attrs{atts});
        } catch (...) {
            self->failed_ = true;  // out of memory or past the record limits: the standard route decides
        }
    }

    static void XMLCALL on_end(void *user, const XML_Char *) { static_cast<Parser *>(user)->fill_.end(); }

    static void XMLCALL on_text(void *user, const XML_Char *s, int len) {
        auto *self = static_cast<Parser *>(user);
        try {
            self->fill_.text(s, static_cast<size_t>(len));
        } catch (...) {
            self->failed_ = true;
        }
    }

    // Entities and defaults a DTD may bring are left to the standard route.
    static void XMLCALL on_doctype(void *user, const XML_Char *, const XML_Char *, const XML_Char *, int) {
        static_cast<Parser *>(user)->failed_ = true;
    }

    const PyExpat_CAPI *api_;
    XML_Parser parser_ = nullptr;
    Utf8Check utf8_;
    bool failed_ = false;
    RecordFiller fill_;
};

}  // namespace

std::unique_ptr<LoadParser> make_load_parser(const PyExpat_CAPI *api) {
    if (!api) return nullptr;
    try {
        auto p = std::make_unique<Parser>(api);
        if (!p->start()) return nullptr;
        return p;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

}  // namespace kst::graphml
