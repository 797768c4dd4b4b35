// The platform setup utility's configuration variables. Both are packed byte records
// owned by the setup utility; drivers read them whole into buffers of these sizes and
// touch only the bytes they own.
#pragma once

#include "uefi/Guids.h"

// "Setup" in gSetupVariableGuid.
#define SETUP_VARIABLE_NAME u"Setup"
#define SETUP_VARIABLE_SIZE 4229

// "SaSetup" in gSaSetupVariableGuid.
#define SA_SETUP_VARIABLE_NAME u"SaSetup"
#define SA_SETUP_VARIABLE_SIZE 1203

// "VarEq" in gSetupVariableGuid: volatile, boot-service access only.
#define VAR_EQ_VARIABLE_NAME u"VarEq"
#define VAR_EQ_VARIABLE_SIZE 2048
