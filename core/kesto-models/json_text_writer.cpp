#include "kesto-models/json_text_writer.h"

#include "kesto-protocol/record_writing.h"

namespace kesto::models {

void JsonTextWriter::separate() {
    if (after_key_) {
        after_key_ = false;
    } else if (!first_) {
        out_.push_back(',');
    }
    first_ = false;
}

JsonTextWriter& JsonTextWriter::open(char bracket) {
    separate();
    out_.push_back(bracket);
    first_ = true;
    return *this;
}

JsonTextWriter& JsonTextWriter::close(char bracket) {
    out_.push_back(bracket);
    first_ = false;
    return *this;
}

JsonTextWriter& JsonTextWriter::key(std::string_view name) {
    separate();
    protocol::write::append_string(out_, name);
    out_.push_back(':');
    after_key_ = true;
    return *this;
}

JsonTextWriter& JsonTextWriter::string(std::string_view text) {
    separate();
    protocol::write::append_string(out_, text);
    return *this;
}

JsonTextWriter& JsonTextWriter::number(std::uint64_t value) {
    separate();
    out_ += std::to_string(value);
    return *this;
}

JsonTextWriter& JsonTextWriter::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    return *this;
}

JsonTextWriter& JsonTextWriter::null() {
    separate();
    out_ += "null";
    return *this;
}

JsonTextWriter& JsonTextWriter::value(const nlohmann::json& value) {
    separate();
    protocol::write::append_json(out_, value);
    return *this;
}

JsonTextWriter& JsonTextWriter::elements(std::string_view text) {
    separate();
    out_ += text;
    return *this;
}

void write_text_part(JsonTextWriter& w, std::string_view type, std::string_view text) {
    w.begin_object().key("text").string(text).key("type").string(type).end_object();
}

}  // namespace kesto::models
