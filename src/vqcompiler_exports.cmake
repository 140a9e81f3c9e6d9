# The functions libvqcompiler.so exports, by their plain symbol names. The
# linker's version script is made from this list; every other symbol of the
# library stays local. Add an export here when its definition lands, add it
# to the list in tests/exported_symbols_test.cpp too, and give it a row in
# tests/exports_table_test.cpp (which reads this list and fails for an export
# without exactly one row).
set(VQC_EXPORTED_SYMBOLS
  # Set-up by the host runtime.
  vqcInit
  vqcAddDevice
  vqcSetDeviceIsa
  vqcSetCurrentDevice
  # Look-ups in fat binaries registered at start-up.
  vqcStatGetTotalImageSize
  vqcStatGetImageInfo
  vqcStatGetAllImageInfo
  vqcStatGetAllHostFunctions
  vqcStatGetKernelName
  vqcStatGetFunc
  vqcStatGetSymbol
  vqcStatGetKernel
  vqcStatGetDynamicParallelismKernel
  vqcStatGetGlobalVar
  vqcStatGetGlobalByHostImage
  vqcStatRegisterManagedVar
  vqcStatGetManagedVarsInfo
  vqcStatGetDataSegmentInfo
  vqcStatGetDeviceMallocHeapInfo
  vqcStatGetRelocationSectionCount
  vqcStatGetRelocationEntryCount
  vqcStatGetRelocationEntryValue
  vqcStatGetDynamicParallelismKernelInfo
  vqcStatGetRecompileKernelByHostImage
  vqcStatRecompileKernel
  # Library kernels.
  vqcRegisterLibraryKernel
  vqcUnregisterLibraryKernel
  vqcGetKernelLibrary
  # Start-up entry points of host programs.
  __vqRegisterFatBinary
  __vqRegisterFunction
  __vqRegisterVar
  __vqUnregisterFatBinary
  # Online programs.
  vqcProgramCreate
  vqcProgramAddSourceCode
  vqcProgramAddBinary
  vqcProgramAddLinkData
  vqcProgramBuild
  vqcProgramCompile
  vqcProgramLink
  vqcProgramGetBinary
  vqcProgramGetBinarySize
  vqcProgramDestroy
  # Launch configurations of host programs' kernel launch stubs.
  __vqPushCallConfiguration
  __vqPopCallConfiguration
  # Run-time modules.
  vqcModuleLoadFile
  vqcModuleLoadFatBinary
  vqcModuleLoadData
  vqcModuleUnload
  vqcModuleUnloadImage
  vqcModuleGetImageInfo
  vqcModuleGetFunction
  vqcModuleGetAllKernelNames
  vqcModuleGetModule
  vqcModuleGetGlobal
  vqcModuleGetGlobalByHostImage
  vqcModuleGetDataSegmentInfo
  vqcModuleGetDeviceMallocHeapInfo
  vqcModuleGetManagedVarInfoList
  vqcModuleGetModuleList
  vqcModuleRecompileKernel
  vqcModuleCleanManagedVarInfo
  vqcModuleGetRelocationSectionCount
  vqcModuleGetRelocationEntryCount
  vqcModuleGetRelocationEntryValue
  vqcModuleGetRecompileKernelByHostImage
  vqcModuleGetTotalImageSize
  # JIT link states.
  vqcLinkCreate
  vqcLinkAddData
  vqcLinkAddFile
  vqcLinkComplete
  vqcLinkDestroy
  # Runtime compilation.
  vqcrtcGetErrorString
  vqcrtcVersion
  vqcrtcGetNumSupportedArchs
  vqcrtcGetSupportedArchs
  vqcrtcCreateProgram
  vqcrtcDestroyProgram
  vqcrtcAddNameExpression
  vqcrtcCompileProgram
  vqcrtcGetLoweredName
  vqcrtcGetBitcode
  vqcrtcGetBitcodeSize
  vqcrtcGetProgramLog
  vqcrtcGetProgramLogSize
  # The recompile-probe lock.
  vqcLockRecompileProbe
  vqcUnLockRecompileProbe
)
