// Items worked on side by side by a few worker threads, each item's input
// arriving in parts, and taken whole by one consumer in the order the items
// were opened.
//
// Three kinds of thread meet here: the consumer opens items, ends them and
// takes finished ones; one producer hands over the parts, in order; the
// workers work the parts. Each item is worked by one worker, chosen when it
// is opened (in turn, so that items opened one after the other go to
// different workers and an item's state stays in one worker's caches); its
// parts are worked in the order they were handed over, and after its last
// part the item is finished into a result. Results are taken in opening
// order, whichever worker ends first.
//
// Bounds: at most `parts` parts are made (a producer claiming one more
// sleeps until a worker hands one back), and at most one item per worker
// plus the one being fed is open at once (Open sleeps until an item is
// finished or released). With no worker, everything runs on the consumer's
// thread, in step (Open, Keep, Take, Release).
//
// A sleeping worker is woken when its item has `wakeBatch` parts waiting
// (or its last one), and whenever another thread is about to wait for the
// workers. Nothing spins: every wait sleeps on a condition variable.
//
// A stop is terminal and safe from any thread but a worker, in any order
// and more than once: the workers end, parts and items in flight are given
// up, Claim gives null, Submit and Drain return at once, Take does not
// wait, and no worker starts again.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace plat {

template <typename Job, typename Part, typename Result>
class StreamingPool {
 public:
  struct Work {
    // Works one part into its item (on the item's worker).
    std::function<void(Job&, Part&)> part;
    // Finishes an item after its last part into its result.
    std::function<void(Job&, Result&)> finish;
  };

  // Threads named `name`; at most `parts` parts in flight.
  StreamingPool(const char* name, size_t parts, size_t wakeBatch, Work work)
      : name_(name), maxParts_(std::max<size_t>(parts, 1)), wakeBatch_(std::max<size_t>(wakeBatch, 1)),
        work_(std::move(work)) {}
  ~StreamingPool() { Stop(); }
  StreamingPool(const StreamingPool&) = delete;
  StreamingPool& operator=(const StreamingPool&) = delete;

  // Workers from now on: up to `workers`, started as items need them (0:
  // everything in step). Only while nothing is in flight.
  void SetWorkers(int workers) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopped_) maxWorkers_ = std::max(workers, 0);
  }
  int maxWorkers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return maxWorkers_;
  }
  // Workers started so far.
  int started() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(workers_.size());
  }
  // Parts made so far (at most `parts`).
  size_t partsMade() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return partStore_.size();
  }
  // Starts the first worker unless there is one; false when none can be had.
  bool StartWorking() {
    std::lock_guard<std::mutex> lock(mutex_);
    return maxWorkers_ > 0 && StartWorkers(0);
  }

  // ---- the consumer's side ----

  bool CanOpenNow() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !freeEntries_.empty() || entryStore_.size() < MaxItems();
  }
  // The next item, waiting while every item that may be open at once is.
  // The caller sets the job up before it hands parts over.
  Job* Open() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (freeEntries_.empty() && entryStore_.size() >= MaxItems()) {
      WakeWorkers();
      doneCv_.wait(lock);
    }
    Entry* e = nullptr;
    if (freeEntries_.empty()) {
      entryStore_.push_back(std::make_unique<Entry>());
      e = entryStore_.back().get();
    } else {
      e = freeEntries_.back();
      freeEntries_.pop_back();
    }
    e->sequence = nextSequence_++;
    e->owner = maxWorkers_ > 0 ? size_t(e->sequence % uint64_t(maxWorkers_)) : 0;
    e->queue.clear();
    e->busy = false;
    e->ended = false;
    e->open = true;
    return &e->job;
  }
  // An item that will not be worked further or taken. Only while nothing is
  // in flight for it.
  void Release(Job* job) {
    std::lock_guard<std::mutex> lock(mutex_);
    ReleaseLocked(EntryOf(job));
  }
  // The item's last part is on its way; once it is finished, its result is
  // kept for Take, in the order of opening.
  void End(Job* job) {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_.push_back(Finished{EntryOf(job)->sequence, false, Result{}});
  }
  // In step: the item is finished; fill(Job&, Result&) (called with the
  // pool's lock held) makes its result, kept for Take; the item is released.
  template <typename Fill>
  void Keep(Job* job, Fill fill) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry* e = EntryOf(job);
    finished_.push_back(Finished{e->sequence, false, Result{}});
    Finished& f = finished_.back();
    fill(e->job, f.result);
    f.ready = true;
    ReleaseLocked(e);
  }
  // Whether Take would find the oldest waiting result ready (or none
  // waiting).
  bool OldestReady() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_.empty() || finished_.front().ready;
  }
  // The oldest result ended and not yet taken, once ready (waiting for it
  // when `wait`): read(Result&) is called on it with the pool's lock held
  // and it is dropped. False when none is waiting, when the oldest is not
  // ready and `wait` is false, or once stopped.
  template <typename Read>
  bool Take(bool wait, Read read) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (finished_.empty()) return false;
    if (!finished_.front().ready) {
      if (!wait) return false;
      WakeWorkers();
      doneCv_.wait(lock, [this] { return stopped_ || finished_.front().ready; });
      if (finished_.empty() || !finished_.front().ready) return false;  // stopped
    }
    read(finished_.front().result);
    finished_.pop_front();
    return true;
  }
  // Items ended and not yet taken.
  size_t waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_.size();
  }
  // Forgets the items ended and not yet taken. Only while nothing is in
  // flight.
  void DropWaiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_.clear();
  }

  // ---- the producer's side ----

  // A part to fill for Submit, waiting while `parts` are in flight. Null
  // once stopped.
  Part* Claim() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopped_ && freeParts_.empty() && partStore_.size() >= maxParts_) {
      // Every part is waiting for a worker: make sure they all run.
      WakeWorkers();
      ++claimWaits_;
      roomCv_.wait(lock);
      if (claimWoken_) {
        const std::function<void()> hook = claimWoken_;
        lock.unlock();
        hook();
        lock.lock();
      }
    }
    if (stopped_) return nullptr;
    if (!freeParts_.empty()) {
      Part* p = freeParts_.back();
      freeParts_.pop_back();
      return p;
    }
    partStore_.push_back(std::make_unique<Part>());
    return partStore_.back().get();
  }
  // Hands over a claimed part for job; with `last` (for an item the consumer
  // has ended) the item is finished after it. Nothing once stopped.
  void Submit(Job* job, Part* part, bool last) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    Entry* e = EntryOf(job);
    e->queue.push_back(part);
    if (last) e->ended = true;
    ++outstanding_;
    if (e->busy || (e->queue.size() < wakeBatch_ && !last)) return;
    Wake(OwnerOf(e));
  }

  // Waits until every part handed over is worked and every ended item
  // finished; returns at once once stopped.
  void Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopped_ || outstanding_ == 0) return;
    WakeWorkers();
    doneCv_.wait(lock, [this] { return stopped_ || outstanding_ == 0; });
  }

  // Ends the pool's threads for good (see above) and waits for them. Any
  // thread but a worker (a part's work never stops its own pool).
  void Stop() {
    std::vector<std::unique_ptr<Worker>> workers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) return;
      // For good: whoever waits or comes later finds the pool stopped, so no
      // thread can take a part or start a worker after the threads below
      // are gone.
      stopped_ = true;
      maxWorkers_ = 0;
      for (auto& w : workers_) w->cv.notify_all();
      workers.swap(workers_);
    }
    roomCv_.notify_all();
    doneCv_.notify_all();
    for (auto& w : workers) w->thread.join();
    // Nothing works on the items any more: everything in flight is given
    // up, and the items are free for work in step.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      freeParts_.clear();
      for (auto& p : partStore_) freeParts_.push_back(p.get());
      freeEntries_.clear();
      for (auto& e : entryStore_) {
        e->queue.clear();
        e->busy = false;
        e->ended = false;
        e->open = false;
        freeEntries_.push_back(e.get());
      }
      finished_.clear();
      outstanding_ = 0;
    }
    // A consumer waiting in Open for an item takes one now.
    doneCv_.notify_all();
  }
  bool stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }

  // For tests: how often Claim went to sleep for a free part, and a call
  // made each time it wakes, with the lock released until it returns.
  size_t claimWaits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return claimWaits_;
  }
  void SetClaimWokenHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    claimWoken_ = std::move(hook);
  }

 private:
  struct Entry {
    Job job;
    uint64_t sequence = 0;        // order of opening
    size_t owner = 0;             // the worker that works it
    std::deque<Part*> queue;      // parts handed over, not yet worked
    bool busy = false;            // a worker works on it
    bool ended = false;           // its last part has been handed over
    bool open = false;            // opened and not yet released
  };
  struct Finished {
    uint64_t sequence = 0;
    bool ready = false;
    Result result;
  };
  struct Worker {
    std::thread thread;
    std::condition_variable cv;  // it waits here for work
    bool idle = false;           // waiting
    bool woken = false;          // a wake-up is on its way to it
  };

  // The rest runs with the lock held.
  Entry* EntryOf(Job* job) {
    for (auto& e : entryStore_)
      if (&e->job == job) return e.get();
    return nullptr;
  }
  size_t MaxItems() const { return size_t(std::max(maxWorkers_, 0)) + 1; }
  // Starts workers up to and including `index`; false when the system has
  // no more threads for us.
  bool StartWorkers(size_t index) {
    while (!stopped_ && workers_.size() <= index && int(workers_.size()) < maxWorkers_) {
      auto w = std::make_unique<Worker>();
      const size_t at = workers_.size();
      try {
        w->thread = std::thread([this, self = w.get(), at] { Run(*self, at); });
      } catch (const std::system_error&) {
        maxWorkers_ = int(workers_.size());  // the system has no more for us
        break;
      }
      workers_.push_back(std::move(w));
    }
    return index < workers_.size();
  }
  // The item's worker, started if need be (an item whose worker cannot be
  // had goes to one that exists).
  Worker& OwnerOf(Entry* e) {
    if (!StartWorkers(e->owner)) e->owner %= workers_.size();
    return *workers_[e->owner];
  }
  void Wake(Worker& w) {
    if (!w.idle || w.woken) return;
    w.woken = true;
    w.cv.notify_one();
  }
  // Before a wait for the workers: every item with parts waiting gets its
  // worker going (below the wake-up batch its parts may wait).
  void WakeWorkers() {
    if (stopped_) return;
    for (auto& e : entryStore_)
      if (e->open && !e->busy && !e->queue.empty()) Wake(OwnerOf(e.get()));
  }
  void ReleaseLocked(Entry* e) {
    if (!e->open) return;
    e->open = false;
    freeEntries_.push_back(e);
    doneCv_.notify_all();
  }
  // The oldest item of worker `index` with parts waiting; null when none.
  Entry* NextWork(size_t index) {
    Entry* best = nullptr;
    for (auto& e : entryStore_) {
      if (!e->open || e->owner != index || e->busy || e->queue.empty()) continue;
      if (best == nullptr || e->sequence < best->sequence) best = e.get();
    }
    return best;
  }

  void Run(Worker& self, size_t index) {
    pthread_setname_np(pthread_self(), name_);
    std::vector<Part*> batch;
    Result result{};
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      Entry* e = nullptr;
      while (!stopped_ && (e = NextWork(index)) == nullptr) {
        self.idle = true;
        self.cv.wait(lock);
        self.idle = false;
        self.woken = false;
      }
      if (stopped_) return;
      e->busy = true;
      batch.assign(e->queue.begin(), e->queue.end());
      e->queue.clear();
      const bool finish = e->ended;  // the batch holds the item's last part
      lock.unlock();
      for (Part* p : batch) work_.part(e->job, *p);
      if (finish) work_.finish(e->job, result);
      lock.lock();
      for (Part* p : batch) freeParts_.push_back(p);
      roomCv_.notify_one();
      e->busy = false;
      if (finish) {
        for (Finished& f : finished_) {
          if (f.sequence != e->sequence) continue;
          std::swap(f.result, result);
          f.ready = true;
          break;
        }
        ReleaseLocked(e);
      }
      outstanding_ -= batch.size();
      if (outstanding_ == 0 || finish) doneCv_.notify_all();
    }
  }

  const char* const name_;
  const size_t maxParts_;
  const size_t wakeBatch_;
  const Work work_;
  int maxWorkers_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable roomCv_;  // the producer waits for a free part
  std::condition_variable doneCv_;  // the consumer waits (Open, Take, Drain)
  bool stopped_ = false;
  size_t outstanding_ = 0;  // parts handed over and not yet worked
  std::vector<std::unique_ptr<Part>> partStore_;
  std::vector<Part*> freeParts_;
  std::vector<std::unique_ptr<Entry>> entryStore_;
  std::vector<Entry*> freeEntries_;
  uint64_t nextSequence_ = 0;
  std::deque<Finished> finished_;  // ended items in order, not yet taken
  std::vector<std::unique_ptr<Worker>> workers_;
  size_t claimWaits_ = 0;
  std::function<void()> claimWoken_;
};

}  // namespace plat
