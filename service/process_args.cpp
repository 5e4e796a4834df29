/*
 * Holds the process-wide argument copy that copy_arguments fills.
 */
#include "service/process_args.h"

process_arguments process_args;
