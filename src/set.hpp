#pragma once
// An unordered set of distinct members. Listing order is the hash table's and
// is not defined; callers never rely on it.

#include <cstddef>
#include <functional>
#include <unordered_set>
#include <vector>

template <class T, class Hash = std::hash<T>>
class set {
 public:
  void add(const T& member) { members_.insert(member); }
  bool has(const T& member) const { return members_.contains(member); }
  void remove(const T& member) { members_.erase(member); }
  bool empty() const { return members_.empty(); }
  std::size_t size() const { return members_.size(); }

  // A new list of all members, in the set's iteration order.
  std::vector<T> slice() const { return {members_.begin(), members_.end()}; }

  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }

 private:
  std::unordered_set<T, Hash> members_;
};

template <class T>
set<T> newSet(const std::vector<T>& init) {
  set<T> s;
  for (const T& member : init) s.add(member);
  return s;
}

// The members of s1 that are not in s2, as a new set.
template <class T, class Hash>
set<T, Hash> setDifference(const set<T, Hash>& s1, const set<T, Hash>& s2) {
  set<T, Hash> out;
  for (const T& member : s1) {
    if (!s2.has(member)) out.add(member);
  }
  return out;
}

// The members of s1 that are also in s2, as a new set.
template <class T, class Hash>
set<T, Hash> setIntersect(const set<T, Hash>& s1, const set<T, Hash>& s2) {
  set<T, Hash> out;
  for (const T& member : s1) {
    if (s2.has(member)) out.add(member);
  }
  return out;
}
