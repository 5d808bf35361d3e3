#pragma once
// A small element tree built with expat, so picture tests read an SVG as the XML it is: a file
// that does not parse fails the test with expat's message and line.
#include <expat.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace gcsim::test {

struct Element {
  std::string name;
  std::map<std::string, std::string> attrs;
  std::string text;  // character data directly inside the element
  std::vector<std::unique_ptr<Element>> children;

  std::string attr(const std::string& k) const {
    auto it = attrs.find(k);
    return it == attrs.end() ? std::string() : it->second;
  }
  // Every element below this one (depth first) for which `pred` holds.
  void collect(const std::function<bool(const Element&)>& pred, std::vector<const Element*>& out) const {
    for (const auto& c : children) {
      if (pred(*c)) out.push_back(c.get());
      c->collect(pred, out);
    }
  }
  std::vector<const Element*> all(const std::string& element, const std::string& cls = "") const {
    std::vector<const Element*> out;
    collect([&](const Element& e) { return e.name == element && (cls.empty() || e.attr("class") == cls); }, out);
    return out;
  }
  const Element* by_id(const std::string& id) const {
    std::vector<const Element*> out;
    collect([&](const Element& e) { return e.attr("id") == id; }, out);
    return out.empty() ? nullptr : out.front();
  }
  const Element* child(const std::string& element) const {
    for (const auto& c : children)
      if (c->name == element) return c.get();
    return nullptr;
  }
};

struct Document {
  std::unique_ptr<Element> root;
  std::string error;  // empty when the text parsed
};

inline Document parse_xml(const std::string& text) {
  struct State {
    std::unique_ptr<Element> root;
    std::vector<Element*> open;
  } st;
  XML_Parser p = XML_ParserCreate("UTF-8");
  XML_SetUserData(p, &st);
  XML_SetElementHandler(
      p,
      [](void* ud, const XML_Char* name, const XML_Char** atts) {
        auto* s = static_cast<State*>(ud);
        auto e = std::make_unique<Element>();
        e->name = name;
        for (int i = 0; atts[i] != nullptr; i += 2) e->attrs[atts[i]] = atts[i + 1];
        Element* raw = e.get();
        if (s->open.empty())
          s->root = std::move(e);
        else
          s->open.back()->children.push_back(std::move(e));
        s->open.push_back(raw);
      },
      [](void* ud, const XML_Char*) { static_cast<State*>(ud)->open.pop_back(); });
  XML_SetCharacterDataHandler(p, [](void* ud, const XML_Char* s, int len) {
    auto* st = static_cast<State*>(ud);
    if (!st->open.empty()) st->open.back()->text.append(s, static_cast<std::size_t>(len));
  });
  Document d;
  if (XML_Parse(p, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_ERROR) {
    d.error =
        std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at line " + std::to_string(XML_GetCurrentLineNumber(p));
  } else {
    d.root = std::move(st.root);
  }
  XML_ParserFree(p);
  return d;
}

}  // namespace gcsim::test
