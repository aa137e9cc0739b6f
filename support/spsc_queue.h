// SpscQueue: a fixed-size ring between one producer thread and one consumer
// thread, without a lock and without allocation after construction. The
// producer writes an element in place and publishes it; the consumer reads
// the front in place and pops it. The two indices sit on cache lines of
// their own, each side keeping a copy of the other's index so that it reads
// the shared one only when its copy says the ring looks full (or empty).
#ifndef FERLUX_SUPPORT_SPSC_QUEUE_H_
#define FERLUX_SUPPORT_SPSC_QUEUE_H_

#include <atomic>
#include <bit>
#include <cstddef>
#include <memory>

#include "support/prefetch.h"

namespace ferlux {

template <class T>
class SpscQueue {
 public:
  // Room for capacity elements, rounded up to a power of two (at least 2).
  explicit SpscQueue(std::size_t capacity)
      : capacity_(std::bit_ceil(capacity < 2 ? std::size_t{2} : capacity)),
        slots_(std::make_unique<T[]>(capacity_)) {}
  SpscQueue(const SpscQueue&) = delete;
  SpscQueue& operator=(const SpscQueue&) = delete;

  std::size_t Capacity() const { return capacity_; }

  // Producer: the slot for the next element, or null when the ring is full.
  T* SlotToWrite() {
    const std::size_t tail = producer_.tail.load(std::memory_order_relaxed);
    if (tail - producer_.cached_head == capacity_) {
      producer_.cached_head = consumer_.head.load(std::memory_order_acquire);
      if (tail - producer_.cached_head == capacity_) return nullptr;
    }
    return &slots_[tail & (capacity_ - 1)];
  }
  // Producer: starts taking the slot `ahead` places after the next one for
  // writing, if the consumer is known to be done with it: its lines were
  // last read on the consumer's core.
  void PrefetchSlotToWrite(std::size_t ahead) {
    const std::size_t at = producer_.tail.load(std::memory_order_relaxed) + ahead;
    if (at - producer_.cached_head < capacity_)
      PrefetchObjectForWrite(slots_[at & (capacity_ - 1)]);
  }
  // Producer: hands over the element written into the slot.
  // REQUIRES: SlotToWrite gave a slot since the last Publish.
  void Publish() {
    producer_.tail.store(producer_.tail.load(std::memory_order_relaxed) + 1,
                         std::memory_order_release);
  }

  // Consumer: the oldest element, or null when the ring is empty.
  const T* Front() {
    const std::size_t head = consumer_.head.load(std::memory_order_relaxed);
    if (head == consumer_.cached_tail) {
      consumer_.cached_tail = producer_.tail.load(std::memory_order_acquire);
      if (head == consumer_.cached_tail) return nullptr;
    }
    return &slots_[head & (capacity_ - 1)];
  }
  // Consumer: the element `ahead` places behind the front (0: the front),
  // or null when there is none yet.
  const T* Peek(std::size_t ahead) {
    const std::size_t head = consumer_.head.load(std::memory_order_relaxed);
    if (consumer_.cached_tail - head <= ahead) {
      consumer_.cached_tail = producer_.tail.load(std::memory_order_acquire);
      if (consumer_.cached_tail - head <= ahead) return nullptr;
    }
    return &slots_[(head + ahead) & (capacity_ - 1)];
  }
  // Consumer: drops the element Front gave.
  void Pop() {
    consumer_.head.store(consumer_.head.load(std::memory_order_relaxed) + 1,
                         std::memory_order_release);
  }

  // Either side: true when nothing is waiting (a moment's view).
  bool Empty() const {
    return consumer_.head.load(std::memory_order_acquire) ==
           producer_.tail.load(std::memory_order_acquire);
  }

 private:
  // Owned by the producer; tail is read by the consumer.
  struct alignas(kCacheLineBytes) ProducerSide {
    std::atomic<std::size_t> tail{0};
    std::size_t cached_head = 0;
  };
  // Owned by the consumer; head is read by the producer.
  struct alignas(kCacheLineBytes) ConsumerSide {
    std::atomic<std::size_t> head{0};
    std::size_t cached_tail = 0;
  };

  const std::size_t capacity_;
  const std::unique_ptr<T[]> slots_;
  ProducerSide producer_;
  ConsumerSide consumer_;
};

}  // namespace ferlux

#endif  // FERLUX_SUPPORT_SPSC_QUEUE_H_
