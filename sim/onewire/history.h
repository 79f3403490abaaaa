/*
 * One of the recorder's lists: everything it was given (a deque, whose
 * elements never move), or with a limit the last n of them in a ring made
 * once, whose elements are reused in place: a transaction keeps the capacity
 * of its vectors, and a long run allocates nothing for its history.
 */
#ifndef KESTREL_SIM_ONEWIRE_HISTORY_H
#define KESTREL_SIM_ONEWIRE_HISTORY_H

#include <cstddef>
#include <deque>
#include <iterator>
#include <utility>
#include <vector>

namespace kestrel::sim {

template <class T>
class History {
  public:
    /* A ring beyond this many would be a large block made at once. */
    static constexpr std::size_t kLargestRing = 4096;

    class const_iterator {
      public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T *;
        using reference = const T &;

        const_iterator() = default;
        reference operator*() const { return (*h_)[i_]; }
        pointer operator->() const { return &(*h_)[i_]; }
        reference operator[](difference_type n) const { return (*h_)[i_ + static_cast<std::size_t>(n)]; }
        const_iterator &operator++() { return ++i_, *this; }
        const_iterator operator++(int) { return const_iterator(h_, i_++); }
        const_iterator &operator--() { return --i_, *this; }
        const_iterator operator--(int) { return const_iterator(h_, i_--); }
        const_iterator &operator+=(difference_type n) { return i_ += static_cast<std::size_t>(n), *this; }
        const_iterator &operator-=(difference_type n) { return i_ -= static_cast<std::size_t>(n), *this; }
        friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
        friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
        friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
        friend difference_type operator-(const const_iterator &a, const const_iterator &b) {
            return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
        }
        friend bool operator==(const const_iterator &a, const const_iterator &b) { return a.i_ == b.i_; }
        friend auto operator<=>(const const_iterator &a, const const_iterator &b) { return a.i_ <=> b.i_; }

      private:
        friend class History;
        const_iterator(const History *h, std::size_t i) : h_(h), i_(i) {}
        const History *h_ = nullptr;
        std::size_t i_ = 0;
    };
    using iterator = const_iterator;
    using value_type = T;
    using size_type = std::size_t;

    std::size_t size() const { return ring_mode_ ? count_ : all_.size(); }
    bool empty() const { return size() == 0; }
    const T &operator[](std::size_t i) const { return ring_mode_ ? ring_[at(i)] : all_[i]; }
    T &operator[](std::size_t i) { return ring_mode_ ? ring_[at(i)] : all_[i]; }
    const T &front() const { return (*this)[0]; }
    const T &back() const { return (*this)[size() - 1]; }
    T &back() { return (*this)[size() - 1]; }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size()); }

    /* Keep at most n (0: all). The oldest beyond it go to evict() first. The
     * elements kept may move (to or from a ring): the caller re-points what
     * it holds into the list. */
    template <class Evict>
    void set_limit(std::size_t n, Evict &&evict) {
        limit_ = n;
        while (size() > n && n != 0) pop_front(evict);
        const bool ring = n != 0 && n <= kLargestRing;
        if (ring == ring_mode_ && (!ring || ring_.capacity() == n)) return;
        std::deque<T> kept;
        for (std::size_t i = 0; i < size(); ++i) kept.push_back(std::move((*this)[i]));
        all_.clear();
        ring_ = std::vector<T>();
        head_ = count_ = 0;
        ring_mode_ = ring;
        if (!ring) {
            all_ = std::move(kept);
            return;
        }
        ring_.reserve(n);
        for (auto &x : kept) ring_.push_back(std::move(x));
        count_ = ring_.size();
    }

    /* A new last element to fill in: a default one, or the oldest element
     * reused (whatever it held) once the limit is reached; that one goes to
     * evict() first. */
    template <class Evict>
    T &push(Evict &&evict) {
        if (!ring_mode_) {
            all_.emplace_back();
            while (limit_ != 0 && all_.size() > limit_) {
                evict(all_.front());
                all_.pop_front();
            }
            return all_.back();
        }
        if (count_ < ring_.capacity()) {
            // Until the ring is first full its head is 0, and after clear() it
            // holds old elements to reuse: the next place is made or reused.
            const std::size_t next = at(count_++);
            return next == ring_.size() ? ring_.emplace_back() : ring_[next];
        }
        T &oldest = ring_[head_];
        evict(static_cast<const T &>(oldest));
        head_ = at(1);
        return oldest;
    }

    void clear() {
        all_.clear();
        head_ = count_ = 0;  // the ring's elements stay for reuse
    }

  private:
    /* The ring's place of element i (i < capacity): no division, which costs
     * more than the rest of a lookup. */
    std::size_t at(std::size_t i) const {
        const std::size_t p = head_ + i;
        return p >= ring_.capacity() ? p - ring_.capacity() : p;
    }
    template <class Evict>
    void pop_front(Evict &evict) {
        evict(static_cast<const T &>(front()));
        if (ring_mode_) {
            head_ = at(1);
            --count_;
        } else {
            all_.pop_front();
        }
    }

    std::size_t limit_ = 0;
    bool ring_mode_ = false;
    std::deque<T> all_;
    std::vector<T> ring_;  // reserved to the limit: never reallocates
    std::size_t head_ = 0, count_ = 0;
};

}  // namespace kestrel::sim

#endif
