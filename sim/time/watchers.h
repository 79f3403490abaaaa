/*
 * Listeners held by handles, one kind for every model (the board's clock
 * changes, UART0's frames, the recorder's transactions, the timing checker's
 * findings): add() returns a Watch that has its function called for as long as
 * it is kept, and unwatches when it goes (or at reset()). Either may outlive
 * the other: a list that goes first leaves its handles inert.
 *
 * A listener may add or drop listeners, its own handle included, while it is
 * being called: an added one is called in the same round, a dropped one is not
 * called again, and its function is destroyed only once no call is under way
 * (never while it runs).
 */
#ifndef KESTREL_SIM_TIME_WATCHERS_H
#define KESTREL_SIM_TIME_WATCHERS_H

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace kestrel::sim {

namespace detail {
/* What a handle needs of its list, whatever the list's arguments. */
struct WatchList {
    virtual ~WatchList() = default;
    virtual void drop(int id) = 0;
};
}  // namespace detail

class Watch {
  public:
    Watch() = default;
    Watch(Watch &&other) noexcept { *this = std::move(other); }
    Watch &operator=(Watch &&other) noexcept {
        if (this != &other) {
            reset();
            list_ = std::move(other.list_);
            id_ = other.id_;
            other.list_.reset();
            other.id_ = 0;
        }
        return *this;
    }
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;
    ~Watch() { reset(); }

    void reset() {
        if (auto l = list_.lock()) l->drop(id_);
        list_.reset();
        id_ = 0;
    }
    bool active() const { return !list_.expired(); }

  private:
    template <class...>
    friend class Watchers;
    Watch(std::weak_ptr<detail::WatchList> list, int id) : list_(std::move(list)), id_(id) {}
    std::weak_ptr<detail::WatchList> list_;
    int id_ = 0;
};

template <class... Args>
class Watchers {
    struct List;

  public:
    using Fn = std::function<void(const Args &...)>;

    Watchers() = default;
    /* The handles point at this list: it moves with nobody. */
    Watchers(const Watchers &) = delete;
    Watchers &operator=(const Watchers &) = delete;

    [[nodiscard]] Watch add(Fn fn) {
        if (!list_) list_ = std::make_shared<List>();
        list_->push(Entry{++list_->last, std::move(fn)});
        return Watch(list_, list_->last);
    }

    /* Nobody listens (a dropped listener may still count until the list is tidied). */
    bool empty() const { return !list_ || list_->count == 0; }

    void operator()(const Args &...args) const {
        if (!list_) return;
        List &l = *list_;
        ++l.calling;
        // By index, to the end as it grows: an addition moves no entry, so
        // the running function stays where it is.
        for (std::size_t i = 0; i < l.count; ++i) {
            Entry &e = l.at(i);
            if (e.id != 0) e.fn(args...);
        }
        if (--l.calling == 0 && l.dropped) l.compact();
    }

  private:
    struct Entry {
        int id;  // 0 once dropped
        Fn fn;
    };
    /* The first few entries in place, the rest each in a block of its own:
     * most lists have one or two listeners, and a model made per fuzz
     * execution had paid a deque's two allocations for each of its lists. */
    struct List final : detail::WatchList {
        static constexpr std::size_t kInPlace = 4;
        Entry first[kInPlace];
        std::vector<std::unique_ptr<Entry>> more;
        std::size_t count = 0;
        int last = 0;
        int calling = 0;
        bool dropped = false;

        Entry &at(std::size_t i) { return i < kInPlace ? first[i] : *more[i - kInPlace]; }
        void push(Entry e) {
            if (count < kInPlace) {
                first[count] = std::move(e);
            } else {
                more.push_back(std::make_unique<Entry>(std::move(e)));
            }
            count++;
        }
        void drop(int id) override {
            for (std::size_t i = 0; i < count; i++) {
                if (at(i).id == id) {
                    at(i).id = 0;
                    dropped = true;
                    break;
                }
            }
            if (calling == 0) compact();
        }
        /* The live entries moved down in their order; the dropped functions destroyed. */
        void compact() {
            std::size_t kept = 0;
            for (std::size_t i = 0; i < count; i++) {
                if (at(i).id == 0) continue;
                if (kept != i) at(kept) = std::move(at(i));
                kept++;
            }
            for (std::size_t i = kept; i < count && i < kInPlace; i++) first[i] = Entry{};
            more.resize(kept > kInPlace ? kept - kInPlace : 0);
            count = kept;
            dropped = false;
        }
    };
    std::shared_ptr<List> list_;  // made at the first add(): nobody listening costs no allocation
};

}  // namespace kestrel::sim

#endif
