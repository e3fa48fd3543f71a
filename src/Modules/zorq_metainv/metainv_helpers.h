// The inventory engine's callbacks of the metadata inventory module: the
// digests of a file and of its path, and the file's data type. They use the
// framework and the scan engine, never the module core, which hands them to
// the engine.
#ifndef METAINV_HELPERS_H
#define METAINV_HELPERS_H

#include "metainv_records.h"
#include "nqio_plugin.h"

// Records and user data are lent for the call.
extern "C" int HashHelper(metadata_input_s *input, metadata_output_s *output, void *user_data);
extern "C" int FileTypeHelper(metadata_input_s *input, metadata_output_s *output, void *user_data);

#endif
