// The MP4 box library: everything in one include.
#pragma once

#include "platform/ap4/atom.h"
#include "platform/ap4/atom_factory.h"
#include "platform/ap4/byte_stream.h"
#include "platform/ap4/data_buffer.h"
#include "platform/ap4/file.h"
#include "platform/ap4/movie.h"
#include "platform/ap4/movie_atoms.h"
#include "platform/ap4/sample_description.h"
#include "platform/ap4/sample_entries.h"
#include "platform/ap4/sample_table.h"
#include "platform/ap4/table_atoms.h"
#include "platform/ap4/track.h"
#include "platform/ap4/types.h"
