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
# The path in quotes: unquoted, "C:\Program Files\Orvani\helper.exe" lets
# C:\Program.exe run as the service. New-Service hands the text to the service
# manager as it is; through sc.exe, Windows PowerShell 5.1 would drop the
# inner quotes on the way to the native command line.
New-Service -Name $name -BinaryPathName "`"$path`"" -StartupType Automatic | Out-Null
$registered = (Get-ItemProperty "HKLM:\SYSTEM\CurrentControlSet\Services\$name").ImagePath
if ($registered -ne "`"$path`"") { throw "the service was registered as $registered, not as `"$path`"" }
Start-Service $name
Start-Sleep -Seconds 1
Invoke-WebRequest -UseBasicParsing http://127.0.0.1:47890/ping | Select-Object -ExpandProperty Content
