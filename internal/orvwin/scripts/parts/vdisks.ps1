  $virtual = @()
  try {
    $virtual = @(Get-VirtualDisk)
  } catch {
    [void]$errors.Add('Get-VirtualDisk: ' + $_.Exception.Message)
  }
  foreach ($v in $virtual) {
    $members = New-Object System.Collections.ArrayList
    try {
      foreach ($m in @($v | Get-PhysicalDisk)) {
        [void]$members.Add([ordered]@{
          name = [string]$m.FriendlyName
          health = [string]$m.HealthStatus
        })
      }
    } catch {
      $members.Clear()
    }
    [void]$vdisks.Add([ordered]@{
      name = [string]$v.FriendlyName
      level = [string]$v.ResiliencySettingName
      health = [string]$v.HealthStatus
      op = @($v.OperationalStatus | ForEach-Object { [string]$_ })
      members = $members
    })
  }
  $out = [ordered]@{ disks = $disks; vdisks = $vdisks; errors = $errors }
  ConvertTo-Json -InputObject $out -Depth 5 -Compress
} catch {
  ConvertTo-Json -InputObject ([ordered]@{ fatal = $_.Exception.Message }) -Compress
}
