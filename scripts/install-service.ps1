# Registers and starts helper.exe as the Windows service "OrvaniHelperService"
# (own process, automatic start), for an installation without the MSI.
# Run from an elevated PowerShell:  .\install-service.ps1 -Helper "C:\Program Files\Orvani\helper.exe"
# Remove with:                      .\install-service.ps1 -Remove
param(
  [string]$Helper = (Join-Path $PSScriptRoot 'helper.exe'),
  [switch]$Remove
)
$ErrorActionPreference = 'Stop'
$name = 'OrvaniHelperService'
if ($Remove) {
  sc.exe stop $name | Out-Null
  sc.exe delete $name
  return
}
$path = (Resolve-Path $Helper).Path
sc.exe create $name binPath= "`"$path`"" type= own start= auto
if ($LASTEXITCODE -ne 0) { throw "sc.exe create failed ($LASTEXITCODE)" }
sc.exe start $name
Start-Sleep -Seconds 1
Invoke-WebRequest -UseBasicParsing http://127.0.0.1:47890/ping | Select-Object -ExpandProperty Content
