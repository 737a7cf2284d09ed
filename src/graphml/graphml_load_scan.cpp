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

#include <climits>
#include <memory>
#include <new>

namespace tarnis::py::graphml {
namespace {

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

  private:
    // ---- parsing ----

    static void XMLCALL on_start(void *user, const XML_Char *name, const XML_Char **atts) {
        auto *self = static_cast<Parser *>(user);
        try {
            self->fill_.start(tag_of(name, false), ExpatAttrs{atts});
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
    common::Utf8Check utf8_;
    bool failed_ = false;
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

}  // namespace tarnis::py::graphml
