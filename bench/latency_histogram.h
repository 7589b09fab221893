// A histogram of latencies in nanoseconds with about 0.8 % resolution, for
// percentiles over millions of samples without keeping the samples.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace kotu::bench {

// Values below 256 ns are kept exactly; above, each power of two is split
// into 128 buckets. A plain value: copy, merge, reset. Not synchronised.
class LatencyHistogram {
 public:
  void Add(std::uint64_t ns) {
    ++buckets_[Index(ns)];
    ++count_;
    max_ = std::max(max_, ns);
  }
  void Merge(const LatencyHistogram& other) {
    for (std::size_t i = 0; i < kBuckets; ++i) buckets_[i] += other.buckets_[i];
    count_ += other.count_;
    max_ = std::max(max_, other.max_);
  }
  void Reset() { *this = LatencyHistogram(); }

  std::uint64_t count() const { return count_; }
  std::uint64_t max() const { return max_; }

  // The value below which a fraction q of the samples lie (the middle of its
  // bucket); 0 without samples.
  std::uint64_t Quantile(double q) const {
    if (count_ == 0) return 0;
    const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(count_ - 1));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      seen += buckets_[i];
      if (seen > rank) return std::min(Middle(i), max_);
    }
    return max_;
  }

 private:
  static constexpr int kExact = 256;
  static constexpr int kSubBits = 7;  // 128 buckets per power of two
  static constexpr std::size_t kBuckets = kExact + (64 - 8) * (1u << kSubBits);

  static std::size_t Index(std::uint64_t v) {
    if (v < kExact) return static_cast<std::size_t>(v);
    const int e = 63 - std::countl_zero(v);  // 8 or more
    const int shift = e - kSubBits;
    return kExact + static_cast<std::size_t>(e - 8) * (1u << kSubBits) +
           static_cast<std::size_t>((v >> shift) - (1u << kSubBits));
  }
  static std::uint64_t Middle(std::size_t i) {
    if (i < kExact) return i;
    const std::size_t j = i - kExact;
    const int e = static_cast<int>(j >> kSubBits) + 8;
    const std::uint64_t mantissa = (1u << kSubBits) + (j & ((1u << kSubBits) - 1));
    const int shift = e - kSubBits;
    return (mantissa << shift) + (std::uint64_t{1} << shift) / 2;
  }

  std::array<std::uint64_t, kBuckets> buckets_{};
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace kotu::bench
