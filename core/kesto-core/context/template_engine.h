#pragma once

// A renderer for the small template language of the built-in prompts: "{{ value }}" with
// attribute access, "{% include "full/name.md" %}", if/elif/else/endif with ==, != and > against
// string or integer literals (or plain truthiness), for/endfor over a list, and comments.
// Values are never escaped and never parsed again. Undefined values are errors wherever they are
// used. Spaces and tabs before a statement or comment on its own line are dropped; the line break
// after a statement stays; one final line break of each source is dropped.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kesto-support/expected.h"

namespace kesto::core::templates {

struct TemplateError {
    std::string template_name;
    std::string message;
};

struct Node;

class TemplateEnvironment {
  public:
    TemplateEnvironment();
    ~TemplateEnvironment();
    TemplateEnvironment(TemplateEnvironment&&) noexcept;
    TemplateEnvironment& operator=(TemplateEnvironment&&) noexcept;

    // Parses `source` once; the source must outlive the environment (the nodes keep views of it).
    // Line breaks "\r\n" and "\r" in the source are written as "\n".
    support::Expected<void, TemplateError> add(std::string name, std::string_view source);
    bool contains(std::string_view name) const;
    std::size_t size() const { return templates_.size(); }

    // `context` must be an object; its members are the template's variables.
    support::Expected<std::string, TemplateError> render(std::string_view name,
                                                         const nlohmann::json& context) const;

    struct Parsed;

  private:
    std::map<std::string, std::unique_ptr<Parsed>, std::less<>> templates_;
};

}  // namespace kesto::core::templates
