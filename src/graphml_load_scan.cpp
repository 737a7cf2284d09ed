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
#include "graphml_load.hpp"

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
        api_->ParserFree(parser_);
        parser_ = nullptr;
        return !failed_;
    }

    PyObject *build() override { return build_loaded_graph(r_); }

  private:
    // ---- parsing ----

    static bool is(const XML_Char *name, std::string_view want) {
        return std::strncmp(name, want.data(), want.size()) == 0 && name[want.size()] == '\0';
    }

    uint32_t name_of(const XML_Char *value) {
        if (!value) return kAbsent;
        return r_.names.intern(value, std::strlen(value));
    }

    uint32_t key_ref(const XML_Char *value) {
        if (!value) return kAbsent;
        std::string_view v(value);
        if (!r_.key_ref_texts.empty() && r_.key_ref_texts[last_ref_] == v) return last_ref_;
        auto it = key_ref_ids_.find(v);
        uint32_t id;
        if (it != key_ref_ids_.end()) {
            id = it->second;
        } else {
            id = static_cast<uint32_t>(r_.key_ref_texts.size());
            r_.key_ref_texts.emplace_back(v);
            key_ref_ids_.emplace(r_.key_ref_texts.back(), id);
        }
        last_ref_ = id;
        return id;
    }

    void end_text() {
        Data &d = r_.data.back();
        d.text_len = text_seen_ ? static_cast<uint32_t>(r_.text.size() - d.text_off) : kAbsent;
        collecting_ = false;
    }

    static void XMLCALL on_start(void *user, const XML_Char *name, const XML_Char **atts) {
        auto *self = static_cast<Parser *>(user);
        try {
            self->start_element(name, atts);
        } catch (...) {
            self->failed_ = true;  // out of memory or past the record limits: the standard route decides
        }
    }

    void start_element(const XML_Char *name, const XML_Char **atts) {
        ++depth_;
        if (collecting_) end_text();  // the first child ends a data element's text
        switch (depth_) {
            case 1: r_.root_ok = is(name, kRootName); break;
            case 2:
                in_graph_ = false;
                if (is(name, kGraphName)) {
                    in_graph_ = true;
                } else if (is(name, kKeyName)) {
                    KeyDecl k;
                    if (const XML_Char *v = attr(atts, "id")) k.id = v;
                    if (const XML_Char *v = attr(atts, "attr.name")) k.name = v;
                    if (const XML_Char *v = attr(atts, "attr.type")) k.type = v;
                    r_.keys.push_back(std::move(k));
                }
                break;
            case 3:
                owner_ = nullptr;
                if (!in_graph_) break;
                if (is(name, kNodeName)) {
                    r_.nodes.push_back({name_of(attr(atts, "id")), 0, static_cast<uint32_t>(r_.data.size()), 0});
                    owner_ = &r_.nodes.back();
                } else if (is(name, kEdgeName)) {
                    const uint32_t src = name_of(attr(atts, "source"));
                    const uint32_t dst = name_of(attr(atts, "target"));
                    r_.edges.push_back({src, dst, static_cast<uint32_t>(r_.data.size()), 0});
                    owner_ = &r_.edges.back();
                }
                break;
            case 4:
                if (owner_ && is(name, kDataName)) {
                    if (r_.data.size() >= kAbsent) throw std::length_error("too many data elements");
                    r_.data.push_back({key_ref(attr(atts, "key")), kAbsent, r_.text.size()});
                    ++owner_->data_count;
                    collecting_ = true;
                    text_seen_ = false;
                }
                break;
            default: break;
        }
    }

    static void XMLCALL on_end(void *user, const XML_Char *) {
        auto *self = static_cast<Parser *>(user);
        if (self->collecting_) self->end_text();
        if (self->depth_ == 3) self->owner_ = nullptr;
        if (self->depth_ == 2) self->in_graph_ = false;
        --self->depth_;
    }

    static void XMLCALL on_text(void *user, const XML_Char *s, int len) {
        auto *self = static_cast<Parser *>(user);
        if (!self->collecting_) return;
        try {
            self->r_.text.insert(self->r_.text.end(), s, s + len);
            self->text_seen_ = true;
            if (self->r_.text.size() - self->r_.data.back().text_off >= kAbsent) self->failed_ = true;
        } catch (...) {
            self->failed_ = true;
        }
    }

    // Entities and defaults a DTD may bring are left to the standard route.
    static void XMLCALL on_doctype(void *user, const XML_Char *, const XML_Char *, const XML_Char *, int) {
        static_cast<Parser *>(user)->failed_ = true;
    }

    struct ViewHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    const PyExpat_CAPI *api_;
    XML_Parser parser_ = nullptr;
    Utf8Check utf8_;
    bool failed_ = false;

    int depth_ = 0;
    bool root_ok_ = false, in_graph_ = false, collecting_ = false, text_seen_ = false;
    Owner *owner_ = nullptr;

    LoadRecords r_;
    std::unordered_map<std::string, uint32_t, ViewHash, std::equal_to<>> key_ref_ids_;
    uint32_t last_ref_ = 0;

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
