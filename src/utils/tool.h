// File, directory, path and naming helpers shared by the whole library.
// Buffers handed out by LoadDataFromFile are calloc'd one byte longer than
// the data (that byte is zero) and released with free().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

bool LoadDataFromFile(char** data, size_t* size, const char* path);
bool SaveDataToFile(const char* data, size_t size, const char* path);
bool AppendDataToFile(const char* data, size_t size, const char* path);
bool IsFileExist(const std::string& path);

std::string GetFileAbsolutePath(const std::string& path);
std::string genPathByCurrentPathAndFilePath(const std::string& path);
std::string getCurrentDir();

int mkdir_p(const char* path, unsigned mode);
char* pathNormalize(const char* path);
bool deleteDir(const char* path);

void deleteSpecialChar(std::string& text);
bool isSpecialChar(char c);
size_t stringSpilt(std::string text, char separator, std::vector<std::string>& pieces);

bool GetURIFromMemory(const void* address, size_t size, std::string& uri);

bool CloseFileHandle(int fd);
bool GetFileHandle(const char* path, int* fd, size_t* size);
bool MemoryMapFile(const char* path, const void** address, size_t* size);
bool MemoryMapFileDesc(int fd, size_t size, size_t offset, const void** address);
bool MemoryUnmapFile(const void* address, size_t size);
std::string GetFileName(const std::string& path);
void SplitFileName(const std::string& name, std::string& title, std::string& extension);
std::string GetFileTitle(const std::string& path);
