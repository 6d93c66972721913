// A list of plain values whose first `N` lie in the list itself and the others in a heap block
// that the list frees when it goes. A wait keeps its lists on its stack: the common wait
// allocates nothing, and no thread keeps anything of the stand-in's once its wait has returned,
// so that no thread-local object with a destructor holds the library in the process (glibc
// unloads no library while a thread lives whose thread-local objects of it await destructors).
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

namespace standin {

template <class T, size_t N>
class InlineList {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    // The inline room is left uninitialised: only the first size() elements are ever read.
    InlineList() {}
    ~InlineList() {
        if (data_ != inline_) {
            ::operator delete(data_);
        }
    }
    InlineList(const InlineList&) = delete;
    InlineList& operator=(const InlineList&) = delete;

    T* data() { return data_; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return data_[i]; }

    void clear() { size_ = 0; }
    // Throws std::bad_alloc when the list cannot grow; it is then as it was.
    void push_back(const T& value) {
        if (size_ == capacity_) {
            Grow(size_ + 1);
        }
        data_[size_++] = value;
    }
    // Room for `count` elements, those beyond the old size not initialised; throws as push_back.
    void resize(size_t count) {
        if (count > capacity_) {
            Grow(count);
        }
        size_ = count;
    }

private:
    void Grow(size_t least) {
        const size_t capacity = least > 2 * capacity_ ? least : 2 * capacity_;
        T* bigger = static_cast<T*>(::operator new(capacity * sizeof(T)));
        if (size_ > 0) {
            std::memcpy(static_cast<void*>(bigger), data_, size_ * sizeof(T));
        }
        if (data_ != inline_) {
            ::operator delete(data_);
        }
        data_ = bigger;
        capacity_ = capacity;
    }

    T* data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = N;
    T inline_[N];
};

}  // namespace standin
