/* The export pointer types of the public header: each holds its export, so
 * the types agree with the declarations in calling convention too; with
 * SV_WITHOUT_CALL a function declared without SV_CALL is assigned as well,
 * which must not compile where SV_CALL means something (32-bit Windows).
 * Compiled, never linked, by check_header.sh. */
#include "serviceapi.h"

#ifdef SV_WITHOUT_CALL
static int InitializeWithoutCall(ServiceEventCallback callback, void *userData) {
  (void)callback;
  (void)userData;
  return 0;
}
#endif

int SvHeaderFnTypes(void);

int SvHeaderFnTypes(void) {
  SV_Initialize_fn initialize = SV_Initialize;
  SV_Uninitialize_fn uninitialize = SV_Uninitialize;
  SV_GetServiceStatus_fn status = SV_GetServiceStatus;
  SV_GetVersion_fn version = SV_GetVersion;
  SV_Query_Service_fn query = SV_Query_Service;
  SV_GetCapability_fn capability = SV_GetCapability;
  SV_AutoReportStart_fn start = SV_AutoReportStart;
  SV_AutoReportStop_fn stop = SV_AutoReportStop;
  SV_Action_fn action = SV_Action;
#ifdef SV_WITHOUT_CALL
  initialize = InitializeWithoutCall;
#endif
  if (!initialize || !uninitialize || !status || !version || !query || !capability || !start ||
      !stop || !action)
    return 1;
  return 0;
}
