/*
 * Matches a topic against a route by stepping two Levels cursors side by side, one level each per
 * loop turn, until one runs out or a level differs.
 */
#include "buslib/utils/utils.h"

namespace duz {
namespace {

// Walks the levels of a text split at "/"; an empty text is one empty level.
class Levels {
public:
    explicit Levels(std::string_view text) : text_(text) {}
    bool done() const { return done_; }
    std::string_view next() {
        std::size_t slash = text_.find('/', pos_);
        if (slash == std::string_view::npos) {
            done_ = true;
            return text_.substr(pos_);
        }
        std::string_view level = text_.substr(pos_, slash - pos_);
        pos_ = slash + 1;
        return level;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    bool done_ = false;
};

}  // namespace

bool RouteIncludesTopic(std::string_view route, std::string_view topic) {
    Levels r(route), t(topic);
    while (true) {
        // A route used up matches only a topic also used up; a topic used up first matches only
        // when the route's next level is "#", so "a/#" covers "a".
        if (r.done()) return t.done();
        std::string_view level = r.next();
        if (t.done()) return level == "#";
        if (level == "#") return true;
        std::string_view topicLevel = t.next();
        if (level != "+" && level != topicLevel) return false;
    }
}

}  // namespace duz
