#include "kesto-core/context/template_engine.h"

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace kesto::core::templates {
namespace {

using Json = nlohmann::json;

struct Failure {
    std::string message;
};

// ---- expressions ----

struct Reference {
    std::vector<std::string> path;  // variable, then attributes
};
struct Literal {
    Json value;
};
using Operand = std::variant<Reference, Literal>;

enum class Comparison { None, Equal, NotEqual, Greater };

struct Expression {
    Operand left;
    Comparison op = Comparison::None;
    std::optional<Operand> right;
};

}  // namespace

struct Node {
    enum class Kind { Text, Print, If, For, Include };
    Kind kind = Kind::Text;
    std::string_view text;                                           // Text
    Expression expression;                                           // Print; For: the list
    std::string loop_variable;                                       // For
    std::vector<std::pair<Expression, std::vector<Node>>> branches;  // If (condition, body)
    std::vector<Node> otherwise;                                     // If else; For body
    std::string include_name;                                        // Include
};

struct TemplateEnvironment::Parsed {
    std::string normalized;  // the source with "\n" line breaks, when it had others
    std::vector<Node> nodes;
};

namespace {

// ---- lexing ----

struct Token {
    enum class Kind { Text, Print, Statement };
    Kind kind;
    std::string_view body;  // text, or the inside of the tag
    std::size_t line;
};

bool is_space_or_tab(char c) {
    return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r';
}

std::size_t line_of(std::string_view source, std::size_t at) {
    std::size_t line = 1;
    for (std::size_t i = 0; i < at && i < source.size(); ++i) {
        line += source[i] == '\n' ? 1 : 0;
    }
    return line;
}

support::Expected<std::vector<Token>, Failure> lex(std::string_view source) {
    std::vector<Token> tokens;
    std::size_t at = 0;
    while (at < source.size()) {
        const std::size_t open = source.find('{', at);
        std::size_t tag = std::string_view::npos;
        for (std::size_t i = open; i != std::string_view::npos && i + 1 < source.size();
             i = source.find('{', i + 1)) {
            const char next = source[i + 1];
            if (next == '{' || next == '%' || next == '#') {
                tag = i;
                break;
            }
        }
        if (tag == std::string_view::npos) {
            tokens.push_back({Token::Kind::Text, source.substr(at), line_of(source, at)});
            break;
        }
        std::string_view text = source.substr(at, tag - at);
        const char kind = source[tag + 1];
        if (kind != '{') {
            // A statement or comment alone on its line takes the line's leading blanks with it.
            const std::size_t line_start = text.rfind('\n');
            const std::size_t from = line_start == std::string_view::npos ? 0 : line_start + 1;
            const bool at_line_start = line_start != std::string_view::npos || at == 0;
            bool blank = true;
            for (std::size_t i = from; i < text.size(); ++i) {
                blank = blank && is_space_or_tab(text[i]);
            }
            if (at_line_start && blank) {
                text = text.substr(0, from);
            }
        }
        if (!text.empty()) {
            tokens.push_back({Token::Kind::Text, text, line_of(source, at)});
        }
        const std::string_view closer = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
        const std::size_t close = source.find(closer, tag + 2);
        if (close == std::string_view::npos) {
            return support::unexpected(
                Failure{"unclosed tag at line " + std::to_string(line_of(source, tag))});
        }
        const std::string_view body = source.substr(tag + 2, close - tag - 2);
        if (kind == '{') {
            tokens.push_back({Token::Kind::Print, body, line_of(source, tag)});
        } else if (kind == '%') {
            tokens.push_back({Token::Kind::Statement, body, line_of(source, tag)});
        }
        at = close + 2;
    }
    return tokens;
}

// ---- expression parsing ----

class ExpressionReader {
  public:
    explicit ExpressionReader(std::string_view text) : text_(text) {}

    support::Expected<Expression, Failure> read_expression() {
        Expression expression;
        auto left = read_operand();
        if (!left) {
            return support::unexpected(left.error());
        }
        expression.left = std::move(*left);
        skip_spaces();
        if (consume("==")) {
            expression.op = Comparison::Equal;
        } else if (consume("!=")) {
            expression.op = Comparison::NotEqual;
        } else if (consume(">")) {
            expression.op = Comparison::Greater;
        }
        if (expression.op != Comparison::None) {
            auto right = read_operand();
            if (!right) {
                return support::unexpected(right.error());
            }
            expression.right = std::move(*right);
        }
        return expression;
    }

    support::Expected<std::string, Failure> read_name() {
        skip_spaces();
        const std::size_t start = at_;
        while (at_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_')) {
            ++at_;
        }
        if (start == at_ || std::isdigit(static_cast<unsigned char>(text_[start]))) {
            return support::unexpected(
                Failure{"expected a name in \"" + std::string(text_) + "\""});
        }
        return std::string(text_.substr(start, at_ - start));
    }

    support::Expected<std::string, Failure> read_string() {
        skip_spaces();
        if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) {
            return support::unexpected(
                Failure{"expected a string in \"" + std::string(text_) + "\""});
        }
        const char quote = text_[at_++];
        const std::size_t end = text_.find(quote, at_);
        if (end == std::string_view::npos ||
            text_.substr(at_, end - at_).find('\\') != std::string_view::npos) {
            return support::unexpected(Failure{"bad string in \"" + std::string(text_) + "\""});
        }
        std::string value(text_.substr(at_, end - at_));
        at_ = end + 1;
        return value;
    }

    bool consume_word(std::string_view word) {
        skip_spaces();
        if (text_.substr(at_, word.size()) != word) {
            return false;
        }
        const std::size_t after = at_ + word.size();
        if (after < text_.size() &&
            (std::isalnum(static_cast<unsigned char>(text_[after])) || text_[after] == '_')) {
            return false;
        }
        at_ = after;
        return true;
    }

    bool at_end() {
        skip_spaces();
        return at_ == text_.size();
    }

    std::string_view rest() const { return text_.substr(at_); }

  private:
    support::Expected<Operand, Failure> read_operand() {
        skip_spaces();
        if (at_ < text_.size() && (text_[at_] == '"' || text_[at_] == '\'')) {
            auto text = read_string();
            if (!text) {
                return support::unexpected(text.error());
            }
            return Literal{Json(std::move(*text))};
        }
        if (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) {
            std::uint64_t value = 0;
            while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) {
                value = value * 10 + static_cast<std::uint64_t>(text_[at_++] - '0');
            }
            return Literal{Json(value)};
        }
        Reference reference;
        auto name = read_name();
        if (!name) {
            return support::unexpected(name.error());
        }
        reference.path.push_back(std::move(*name));
        while (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            auto attribute = read_name();
            if (!attribute) {
                return support::unexpected(attribute.error());
            }
            reference.path.push_back(std::move(*attribute));
        }
        return reference;
    }

    bool consume(std::string_view symbol) {
        skip_spaces();
        if (text_.substr(at_, symbol.size()) == symbol) {
            at_ += symbol.size();
            return true;
        }
        return false;
    }

    void skip_spaces() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) {
            ++at_;
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

support::Expected<Expression, Failure> parse_whole_expression(std::string_view text) {
    ExpressionReader reader(text);
    auto expression = reader.read_expression();
    if (!expression) {
        return expression;
    }
    if (!reader.at_end()) {
        return support::unexpected(Failure{"unexpected text in \"" + std::string(text) + "\""});
    }
    return expression;
}

// ---- statement parsing ----

class Parser {
  public:
    explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens) {}

    support::Expected<std::vector<Node>, Failure> parse() {
        std::string_view stop;
        auto nodes = parse_block({}, stop);
        if (!nodes) {
            return nodes;
        }
        if (!stop.empty()) {
            return support::unexpected(Failure{"unexpected \"" + std::string(stop) + "\""});
        }
        return nodes;
    }

  private:
    static std::string_view keyword_of(std::string_view body) {
        std::size_t start = 0;
        while (start < body.size() && std::isspace(static_cast<unsigned char>(body[start]))) {
            ++start;
        }
        std::size_t end = start;
        while (end < body.size() && std::isalpha(static_cast<unsigned char>(body[end]))) {
            ++end;
        }
        return body.substr(start, end - start);
    }

    static std::string_view after_keyword(std::string_view body, std::string_view keyword) {
        const std::size_t at = body.find(keyword);
        return body.substr(at + keyword.size());
    }

    Failure failure(std::string message) const {
        const std::size_t line = position_ > 0 ? tokens_[position_ - 1].line : 1;
        return Failure{std::move(message) + " at line " + std::to_string(line)};
    }

    // Parses until a statement whose keyword is in `stops` (returned in `stop`) or the end.
    support::Expected<std::vector<Node>, Failure> parse_block(
        std::initializer_list<std::string_view> stops, std::string_view& stop) {
        std::vector<Node> nodes;
        stop = {};
        while (position_ < tokens_.size()) {
            const Token& token = tokens_[position_++];
            if (token.kind == Token::Kind::Text) {
                Node node;
                node.kind = Node::Kind::Text;
                node.text = token.body;
                nodes.push_back(std::move(node));
                continue;
            }
            if (token.kind == Token::Kind::Print) {
                auto expression = parse_whole_expression(token.body);
                if (!expression || expression->op != Comparison::None) {
                    return support::unexpected(failure(expression ? "a printed value cannot compare"
                                                                  : expression.error().message));
                }
                Node node;
                node.kind = Node::Kind::Print;
                node.expression = std::move(*expression);
                nodes.push_back(std::move(node));
                continue;
            }
            const std::string_view keyword = keyword_of(token.body);
            for (std::string_view candidate : stops) {
                if (keyword == candidate) {
                    stop = keyword;
                    return nodes;
                }
            }
            auto node = parse_statement(token, keyword);
            if (!node) {
                return support::unexpected(node.error());
            }
            nodes.push_back(std::move(*node));
        }
        if (stops.size() > 0) {
            return support::unexpected(failure("missing end of block"));
        }
        return nodes;
    }

    support::Expected<Node, Failure> parse_statement(const Token& token, std::string_view keyword) {
        const std::string_view rest = after_keyword(token.body, keyword);
        Node node;
        if (keyword == "include") {
            ExpressionReader reader(rest);
            auto name = reader.read_string();
            if (!name || !reader.at_end()) {
                return support::unexpected(failure("include needs one quoted template name"));
            }
            node.kind = Node::Kind::Include;
            node.include_name = std::move(*name);
            return node;
        }
        if (keyword == "if") {
            node.kind = Node::Kind::If;
            std::string_view condition = rest;
            while (true) {
                auto expression = parse_whole_expression(condition);
                if (!expression) {
                    return support::unexpected(failure(expression.error().message));
                }
                std::string_view stop;
                auto body = parse_block({"elif", "else", "endif"}, stop);
                if (!body) {
                    return support::unexpected(body.error());
                }
                node.branches.emplace_back(std::move(*expression), std::move(*body));
                const Token& ender = tokens_[position_ - 1];
                if (stop == "elif") {
                    condition = after_keyword(ender.body, "elif");
                    continue;
                }
                if (stop == "else") {
                    if (!ExpressionReader(after_keyword(ender.body, "else")).at_end()) {
                        return support::unexpected(failure("else takes nothing"));
                    }
                    auto otherwise = parse_block({"endif"}, stop);
                    if (!otherwise) {
                        return support::unexpected(otherwise.error());
                    }
                    node.otherwise = std::move(*otherwise);
                }
                if (!ExpressionReader(after_keyword(tokens_[position_ - 1].body, "endif"))
                         .at_end()) {
                    return support::unexpected(failure("endif takes nothing"));
                }
                return node;
            }
        }
        if (keyword == "for") {
            ExpressionReader reader(rest);
            auto variable = reader.read_name();
            if (!variable || !reader.consume_word("in")) {
                return support::unexpected(failure("for needs \"name in list\""));
            }
            auto list = parse_whole_expression(reader.rest());
            if (!list || list->op != Comparison::None) {
                return support::unexpected(failure("for needs a list"));
            }
            std::string_view stop;
            auto body = parse_block({"endfor"}, stop);
            if (!body) {
                return support::unexpected(body.error());
            }
            if (!ExpressionReader(after_keyword(tokens_[position_ - 1].body, "endfor")).at_end()) {
                return support::unexpected(failure("endfor takes nothing"));
            }
            node.kind = Node::Kind::For;
            node.loop_variable = std::move(*variable);
            node.expression = std::move(*list);
            node.otherwise = std::move(*body);
            return node;
        }
        return support::unexpected(failure("unknown statement \"" + std::string(keyword) + "\""));
    }

    const std::vector<Token>& tokens_;
    std::size_t position_ = 0;
};

// ---- rendering ----

// Variables in scope, innermost last.
struct Scope {
    const Json* context;
    std::vector<std::pair<std::string_view, const Json*>> locals;

    const Json* find(const std::string& name) const {
        for (auto it = locals.rbegin(); it != locals.rend(); ++it) {
            if (it->first == name) {
                return it->second;
            }
        }
        const auto found = context->find(name);
        return found == context->end() ? nullptr : &*found;
    }
};

std::string joined(const std::vector<std::string>& path) {
    std::string text;
    for (const std::string& part : path) {
        text += (text.empty() ? "" : ".") + part;
    }
    return text;
}

using TemplateMap =
    std::map<std::string, std::unique_ptr<TemplateEnvironment::Parsed>, std::less<>>;

class Renderer {
  public:
    Renderer(const TemplateMap& templates, std::string& out) : templates_(templates), out_(out) {}

    std::optional<Failure> render(const std::vector<Node>& nodes, Scope& scope, int depth) {
        if (depth > 32) {
            return Failure{"includes nest too deeply"};
        }
        for (const Node& node : nodes) {
            if (auto failure = render_node(node, scope, depth)) {
                return failure;
            }
        }
        return std::nullopt;
    }

  private:
    support::Expected<const Json*, Failure> resolve(const Operand& operand, const Scope& scope) {
        if (const auto* literal = std::get_if<Literal>(&operand)) {
            return &literal->value;
        }
        const auto& reference = std::get<Reference>(operand);
        const Json* value = scope.find(reference.path.front());
        for (std::size_t i = 1; value != nullptr && i < reference.path.size(); ++i) {
            if (!value->is_object()) {
                value = nullptr;
                break;
            }
            const auto found = value->find(reference.path[i]);
            value = found == value->end() ? nullptr : &*found;
        }
        if (value == nullptr) {
            return support::unexpected(Failure{"'" + joined(reference.path) + "' is undefined"});
        }
        return value;
    }

    static bool truthy(const Json& value) {
        switch (value.type()) {
            case Json::value_t::null:
                return false;
            case Json::value_t::boolean:
                return value.get<bool>();
            case Json::value_t::number_integer:
            case Json::value_t::number_unsigned:
            case Json::value_t::number_float:
                return value.get<double>() != 0;
            case Json::value_t::string:
                return !value.get_ref<const std::string&>().empty();
            case Json::value_t::array:
            case Json::value_t::object:
                return !value.empty();
            default:
                return false;
        }
    }

    // Booleans compare as 0 and 1 with numbers, as in the reference engine.
    static std::optional<double> number_of(const Json& value) {
        if (value.is_boolean()) {
            return value.get<bool>() ? 1.0 : 0.0;
        }
        if (value.is_number()) {
            return value.get<double>();
        }
        return std::nullopt;
    }

    support::Expected<bool, Failure> evaluate(const Expression& expression, const Scope& scope) {
        auto left = resolve(expression.left, scope);
        if (!left) {
            return support::unexpected(left.error());
        }
        if (expression.op == Comparison::None) {
            return truthy(**left);
        }
        auto right = resolve(*expression.right, scope);
        if (!right) {
            return support::unexpected(right.error());
        }
        const Json& a = **left;
        const Json& b = **right;
        const auto na = number_of(a);
        const auto nb = number_of(b);
        if (expression.op == Comparison::Greater) {
            if (na && nb) {
                return *na > *nb;
            }
            if (a.is_string() && b.is_string()) {
                return a.get_ref<const std::string&>() > b.get_ref<const std::string&>();
            }
            return support::unexpected(Failure{"'>' between incompatible values"});
        }
        const bool equal = (na && nb) ? *na == *nb : a == b;
        return expression.op == Comparison::Equal ? equal : !equal;
    }

    std::optional<Failure> print(const Json& value) {
        switch (value.type()) {
            case Json::value_t::string:
                out_ += value.get_ref<const std::string&>();
                return std::nullopt;
            case Json::value_t::number_integer:
            case Json::value_t::number_unsigned:
                out_ += value.dump();
                return std::nullopt;
            case Json::value_t::boolean:
                out_ += value.get<bool>() ? "True" : "False";
                return std::nullopt;
            case Json::value_t::null:
                out_ += "None";
                return std::nullopt;
            default:
                return Failure{"only strings, integers and booleans print"};
        }
    }

    std::optional<Failure> render_node(const Node& node, Scope& scope, int depth) {
        switch (node.kind) {
            case Node::Kind::Text:
                out_ += node.text;
                return std::nullopt;
            case Node::Kind::Print: {
                auto value = resolve(node.expression.left, scope);
                if (!value) {
                    return value.error();
                }
                return print(**value);
            }
            case Node::Kind::If:
                for (const auto& [condition, body] : node.branches) {
                    auto taken = evaluate(condition, scope);
                    if (!taken) {
                        return taken.error();
                    }
                    if (*taken) {
                        return render(body, scope, depth);
                    }
                }
                return render(node.otherwise, scope, depth);
            case Node::Kind::For: {
                auto list = resolve(node.expression.left, scope);
                if (!list) {
                    return list.error();
                }
                if (!(*list)->is_array()) {
                    return Failure{"for needs a list"};
                }
                for (const Json& item : **list) {
                    scope.locals.emplace_back(node.loop_variable, &item);
                    auto failure = render(node.otherwise, scope, depth);
                    scope.locals.pop_back();
                    if (failure) {
                        return failure;
                    }
                }
                return std::nullopt;
            }
            case Node::Kind::Include: {
                const auto found = templates_.find(node.include_name);
                if (found == templates_.end()) {
                    return Failure{"no template named \"" + node.include_name + "\""};
                }
                return render(found->second->nodes, scope, depth + 1);
            }
        }
        return std::nullopt;
    }

    const TemplateMap& templates_;
    std::string& out_;
};

}  // namespace

TemplateEnvironment::TemplateEnvironment() = default;
TemplateEnvironment::~TemplateEnvironment() = default;
TemplateEnvironment::TemplateEnvironment(TemplateEnvironment&&) noexcept = default;
TemplateEnvironment& TemplateEnvironment::operator=(TemplateEnvironment&&) noexcept = default;

support::Expected<void, TemplateError> TemplateEnvironment::add(std::string name,
                                                                std::string_view source) {
    if (source.ends_with("\r\n")) {
        source.remove_suffix(2);
    } else if (source.ends_with("\n") || source.ends_with("\r")) {
        source.remove_suffix(1);
    }
    auto parsed = std::make_unique<Parsed>();
    if (source.find('\r') != std::string_view::npos) {
        for (std::size_t i = 0; i < source.size(); ++i) {
            if (source[i] != '\r') {
                parsed->normalized += source[i];
            } else if (i + 1 >= source.size() || source[i + 1] != '\n') {
                parsed->normalized += '\n';
            }
        }
        source = parsed->normalized;
    }
    auto tokens = lex(source);
    if (!tokens) {
        return support::unexpected(TemplateError{name, tokens.error().message});
    }
    auto nodes = Parser(*tokens).parse();
    if (!nodes) {
        return support::unexpected(TemplateError{name, nodes.error().message});
    }
    parsed->nodes = std::move(*nodes);
    templates_[std::move(name)] = std::move(parsed);
    return {};
}

bool TemplateEnvironment::contains(std::string_view name) const {
    return templates_.find(name) != templates_.end();
}

support::Expected<std::string, TemplateError> TemplateEnvironment::render(
    std::string_view name, const nlohmann::json& context) const {
    const auto found = templates_.find(name);
    if (found == templates_.end()) {
        return support::unexpected(TemplateError{std::string(name), "no such template"});
    }
    if (!context.is_object()) {
        return support::unexpected(TemplateError{std::string(name), "context is not an object"});
    }
    std::string out;
    Scope scope{&context, {}};
    if (auto failure = Renderer(templates_, out).render(found->second->nodes, scope, 0)) {
        return support::unexpected(TemplateError{std::string(name), failure->message});
    }
    return out;
}

}  // namespace kesto::core::templates
