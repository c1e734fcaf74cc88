#pragma once

// The results of the review requests: one stored finding (the answer of `session/review.record`
// and `session/review.update`) and a page of them (the answer of `session/review.list`). A
// finding's locations are the same records the record request reads (review.h).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-protocol/enumerations.h"
#include "kesto-protocol/review.h"

namespace kesto::protocol {

// {"endLine", "path", "startLine"}; a line without a value is written as null, never left out.
nlohmann::json to_json_value(const ReviewLocation& location);

// Written by hand: its locations are the records `session/review.record` reads (review.h), declared
// once there, which a generated finding would declare a second time.
struct ReviewFinding {
    std::string id{};
    std::string response_id{};
    std::string run_id{};
    std::string title{};
    std::string excerpt{};
    std::vector<ReviewLocation> locations{};
    // The application accepts only objects here, whose members it does not look into.
    std::vector<nlohmann::json::object_t> context{};
    ReviewDisposition disposition = ReviewDisposition::Pending;
    std::string reason{};
    std::uint64_t revision = 1;
    bool active = true;

    // Every member always present.
    nlohmann::json to_json_value() const;
};

// Written by hand because it holds findings (above).
struct ReviewPage {
    std::vector<ReviewFinding> findings{};
    std::uint64_t total = 0;                     // findings the session holds
    std::optional<std::uint64_t> next_offset{};  // written as null on the last page

    nlohmann::json to_json_value() const;
};

}  // namespace kesto::protocol
