// The iterator of a list that hands out its elements by value, built on
// the spot by its operator[] (a packed listing, a queue of spans): the list
// and a position in it.
#pragma once

#include <cstddef>
#include <iterator>

namespace zorvik::base {

template <class List, class Value>
class IndexIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using reference = Value;
    IndexIterator() = default;
    IndexIterator(const List* list, std::size_t at) : list_(list), at_(at) {}
    Value operator*() const { return (*list_)[at_]; }
    IndexIterator& operator++() {
        ++at_;
        return *this;
    }
    IndexIterator operator++(int) {
        IndexIterator old = *this;
        ++at_;
        return old;
    }
    friend bool operator==(const IndexIterator& a, const IndexIterator& b) { return a.at_ == b.at_; }

private:
    const List* list_ = nullptr;
    std::size_t at_ = 0;
};

}  // namespace zorvik::base
