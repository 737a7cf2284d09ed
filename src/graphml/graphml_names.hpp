// GraphML's names, in one place: its namespace, the schema location documents give, and what an
// element is to the readers by its name.
#pragma once

#include <cstdint>
#include <string_view>

// As literals, so that the writers can spell document headers with them.
#define KST_GRAPHML_NS "http://graphml.graphdrawing.org/xmlns"
#define KST_XSI_NS "http://www.w3.org/2001/XMLSchema-instance"
#define KST_GRAPHML_SCHEMA_LOCATION KST_GRAPHML_NS " " KST_GRAPHML_NS "/1.0/graphml.xsd"

namespace tarnis::py::graphml {

constexpr std::string_view kGraphmlNs = KST_GRAPHML_NS;

// What an element is to a reader. Each reader acts on the tags it knows and passes over the rest.
enum class Tag : uint8_t { Other, Root, Key, Default, Graph, Node, Edge, Hyperedge, Data };

// The tag of a GraphML element's local name.
inline Tag local_tag(std::string_view local) {
    if (local == "data") return Tag::Data;
    if (local == "edge") return Tag::Edge;
    if (local == "node") return Tag::Node;
    if (local == "graph") return Tag::Graph;
    if (local == "key") return Tag::Key;
    if (local == "graphml") return Tag::Root;
    if (local == "default") return Tag::Default;
    if (local == "hyperedge") return Tag::Hyperedge;
    return Tag::Other;
}

// The tag of an element name as expat reports it with "}" between namespace and local name: a
// GraphML element when it is in GraphML's namespace, or, where `bare` allows it, in none.
inline Tag tag_of(std::string_view name, bool bare) {
    const size_t brace = name.find('}');
    if (brace == std::string_view::npos) return bare ? local_tag(name) : Tag::Other;
    if (name.substr(0, brace) != kGraphmlNs) return Tag::Other;
    return local_tag(name.substr(brace + 1));
}

}  // namespace tarnis::py::graphml
