// Value list and request list operations.
#include "format_params.h"
