#ifndef METAINV_FIXTURE_H
#define METAINV_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "metainv_records.h"
#include "zorq_module_ops.h"
#include "zorq_test_support.h"

// One query as the client lays it out.
struct Query {
  metadata_input_s in{};
  metadata_output_s out{};
  MetaUtilUserData_t ud{};
  uint32_t control = 0;
  zorq_metainv_query payload{};
  std::string path;
  Query(const std::string &p, uint64_t size, uint32_t flags) : path(p) {
    in.version = 1;
    in.body_size = 72;
    out.version = 1;
    out.body_size = 160;
    in.path = &path[0];
    in.file_size = size;
    in.queryFlags = flags;
    in.seven = 7;
    payload.input = &in;
    payload.output = &out;
    payload.user_data = &ud;
    payload.control = &control;
  }
};

zorq_module_operations *Ops();
// Delivers one event to the module as the framework does; payload lent.
int Deliver(void *ctx, uint32_t event_id, void *payload, size_t size, void *result = nullptr);
int Send(void *ctx, Query &q);
// The upper-case digest an outside tool prints for the file.
std::string ToolDigest(const std::string &tool, const std::string &path);
std::string ToolDigestOfText(const std::string &tool, const std::string &text);
std::string Hex(const uint8_t *d, size_t n);
std::string FileOfSize(TempDir &dir, const std::string &name, size_t size);

#endif
