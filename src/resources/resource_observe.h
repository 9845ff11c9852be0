#pragma once

// The read-only views of the running server: /streams.json, /metrics and
// /status. Each reads the stream records without waiting on the threads that
// stream (src/observe).

class ResourceStreams {
 public:
  explicit ResourceStreams(int fd) : fd(fd) {}
  void serve();
  int fd;
};

class ResourceMetrics {
 public:
  explicit ResourceMetrics(int fd) : fd(fd) {}
  void serve();
  int fd;
};

class ResourceStatus {
 public:
  explicit ResourceStatus(int fd) : fd(fd) {}
  void serve();
  int fd;
};

// Content types of the three, for head-only replies too.
constexpr const char* kStreamsContentType = "application/json";
constexpr const char* kStatusContentType = "text/html; charset=utf-8";
