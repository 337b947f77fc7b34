#pragma once
// A list that remembers whether it is absent (written as JSON null) or present but
// empty (written as []), so that records read from other computers are written back
// byte for byte.

#include <initializer_list>
#include <utility>
#include <vector>

namespace kelmor::model {

template <class T>
class List : public std::vector<T> {
 public:
  List() = default;  // absent
  List(std::initializer_list<T> items) : std::vector<T>(items), present_(true) {}
  List(std::vector<T> items) : std::vector<T>(std::move(items)), present_(true) {}

  // A present list with no elements.
  static List emptyList() {
    List l;
    l.present_ = true;
    return l;
  }
  // Absent: no elements and never made present.
  bool isNull() const { return !present_ && this->empty(); }
  void setPresent(bool present) { present_ = present; }

  bool operator==(const List& o) const {
    return isNull() == o.isNull() &&
           static_cast<const std::vector<T>&>(*this) == static_cast<const std::vector<T>&>(o);
  }

 private:
  bool present_ = false;
};

}  // namespace kelmor::model
