// Stands in until the control page exists.
document.getElementById('status').textContent = 'Kestrune';
